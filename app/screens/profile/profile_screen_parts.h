#pragma once

#include <QString>
#include <QWidget>
#include <optional>

class ClockAnimation;
class OskelAvatar;
class QLabel;
class QPushButton;
class QToolButton;

// The own profile's header: two soft glows behind the avatar with its
// pencil badge, the name, the build and "Change Title". When first shown it
// scales in from 0.94 to 1 over 420 ms.
class ProfileHeader : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kMaxWidth = 460;
    static constexpr int kEntranceMs = 420;

    explicit ProfileHeader(QWidget *parent = nullptr);

    // `version` empty: no build line.
    void setContent(const QString &name, const std::optional<QString> &photoPath, const QString &version, bool avatarBusy);
    OskelAvatar *avatar() const { return m_avatar; }
    double scale() const { return m_scale; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    void editPhotoRequested();
    void changeTitleRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void place();

    OskelAvatar *m_avatar;
    QToolButton *m_badge;
    QLabel *m_name;
    QLabel *m_build;
    QPushButton *m_changeTitle;
    ClockAnimation *m_entrance;
    bool m_entered = false;
    double m_scale = 1;
};

// Two pages side by side, one in view; slides to a page when told (220 ms,
// ease-out cubic) and follows a horizontal drag of the mouse (a swipe).
class ProfileQrPager : public QWidget
{
    Q_OBJECT

public:
    ProfileQrPager(QWidget *first, QWidget *second, QWidget *parent = nullptr);

    int page() const { return m_page; }
    // Slides to `page` (at once without animations).
    void animateToPage(int page, int durationMs);
    bool isSliding() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The user swiped to `page`.
    void pageChanged(int page);

protected:
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    bool event(QEvent *event) override;

private:
    void place();
    QWidget *pageWidget(int page) const { return page == 0 ? m_first : m_second; }

    QWidget *m_first;
    QWidget *m_second;
    ClockAnimation *m_slide;
    int m_page = 0;
    // The pages' offset in page widths: 0 shows the first, 1 the second.
    double m_offset = 0;
    std::optional<int> m_dragStartX;
    double m_dragStartOffset = 0;
};
