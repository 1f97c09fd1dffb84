#pragma once

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QWidget>
#include <optional>

// The round picture of a person: the photo file when one exists on disk,
// else a diagonal pink-to-violet disc with a letter. Whether the file exists
// is asked again at every paint, so a deleted photo falls back at once; a
// file that exists but does not decode shows the letter on no fill.
class OskelAvatar : public QWidget
{
    Q_OBJECT
    // The letter as shown (empty while the photo shows), for tools that read views.
    Q_PROPERTY(QString oskelText READ shownText)

public:
    struct TextStyle
    {
        QColor color = Qt::white;
        double pixels = 14;
        int weight = 800;
    };

    enum class Look { Photo, GradientLetter, Letter };

    OskelAvatar(QString initial, std::optional<QString> imagePath, double radius, double borderWidth = 0,
                std::optional<TextStyle> textStyle = std::nullopt, QWidget *parent = nullptr);

    void setInitial(QString initial);
    void setImagePath(std::optional<QString> imagePath);
    void setRadius(double radius);

    QString initial() const { return m_initial; }
    std::optional<QString> imagePath() const { return m_imagePath; }
    double radius() const { return m_radius; }
    double borderWidth() const { return m_borderWidth; }
    // What a paint shows now (the file system is asked again).
    Look look() const;
    QString shownText() const;
    // The letter's style: the given one, else white, 0.7 × radius, weight 800.
    TextStyle effectiveTextStyle() const;

    // The first user-perceived character of the trimmed text, upper-cased,
    // or `fallback` when the trimmed text is empty.
    static QString initialOf(const QString &text, const QString &fallback);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // The decoded photo, or a null image when there is none to show.
    QImage photo() const;

    QString m_initial;
    std::optional<QString> m_imagePath;
    double m_radius;
    double m_borderWidth;
    std::optional<TextStyle> m_textStyle;
    // The last decode, kept while the file stays the same.
    mutable QString m_cachedPath;
    mutable QDateTime m_cachedModified;
    mutable qint64 m_cachedSize = -1;
    mutable QImage m_cachedImage;
};
