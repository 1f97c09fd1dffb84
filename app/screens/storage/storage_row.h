#pragma once

#include <QColor>
#include <QIcon>
#include <QWidget>
#include <functional>

// The storage manager's own line glyphs: "mic", "file", "play", "stop",
// "delete"; any other name is drawn from the shared icon set.
namespace StorageGlyphs {
void paint(QPainter &painter, const QString &name, const QRectF &area, const QColor &color);
QIcon icon(const QString &name, const QColor &color);
} // namespace StorageGlyphs

// One tappable row of the storage page: an optional leading glyph, a title
// of at most two lines, a subtitle of any number of lines and a trailing
// glyph or text. Shown selected on request. Does nothing when tapped while
// disabled.
class StorageRow : public QWidget
{
    Q_OBJECT

public:
    struct Content
    {
        QString leadingIcon;
        QString title;
        QString subtitle;
        QString trailingIcon;
        QString trailingText;
        bool selected = false;
    };

    StorageRow(Content content, std::function<void()> onTap, QWidget *parent = nullptr);

    const Content &content() const { return m_content; }
    void tap();

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    QRect textRect(int width) const;
    QString elidedTitle(int width) const;

    Content m_content;
    std::function<void()> m_onTap;
};
