#pragma once

#include <QPixmap>
#include <QWidget>

// The product's brand image at its natural size (scaled down only where the
// space is smaller), or the word mark "The Oskel" when the image cannot be
// loaded. Assistive technology reads it as one heading.
class OskelBrandMark : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QString oskelText READ shownText)

public:
    static constexpr const char *kAssetPath = ":/assets/brand/OskelSplashPink.png";
    static constexpr const char *kMakerLine = "The Ardentor's Marsk. Oskel Labs";

    explicit OskelBrandMark(QWidget *parent = nullptr);
    // For tests: a mark built from another asset path (a missing one shows the text).
    OskelBrandMark(const QString &assetPath, QWidget *parent);

    bool imageShown() const { return !m_image.isNull(); }
    // The fallback text while it shows; empty while the image shows.
    QString shownText() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap m_image;
};
