#pragma once

#include "core/async/task_scope.h"
#include "core/chat/conversation_connection_state.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QWidget>
#include <functional>
#include <optional>

class ClockAnimation;
class OskelMailboxSyncService;
class QLabel;
class QPushButton;

// What the banner shows in one phase; none for inactive.
struct ConversationBannerLook
{
    QString text;
    QString icon;
    // The error container's colours instead of the neutral surface.
    bool trouble = false;
};
std::optional<ConversationBannerLook> conversationBannerLook(ConversationConnectionPhase phase);

// The strip at the top of a conversation telling whether incoming messages
// flow, with "Refresh messages" to ask for them by hand. Follows the
// connection phase; takes no space while inactive. Except when connected, a
// change of its text is announced to assistive technology.
class ConversationConnectionBanner : public QWidget
{
    Q_OBJECT

public:
    using RefreshFunction = std::function<QCoro::Task<void>()>;

    ConversationConnectionBanner(ConversationConnectionState &state, OskelMailboxSyncService &sync, QWidget *parent = nullptr);
    ConversationConnectionBanner(ValueNotifier<ConversationConnectionPhase> &phase, RefreshFunction refresh,
                                 QWidget *parent = nullptr);

    // Whether the calm "Connected" state shows (the conversation's banner);
    // the chat list's shows only while the relay is not reached.
    void setShowsConnected(bool shows);

    bool isRefreshing() const { return m_refreshing; }
    QString text() const;
    // The button: one refresh at a time; a failure shows a snack bar.
    QCoro::Task<void> refresh();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // A text handed to assistive technology as a live region's change.
    void announced(const QString &text);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();
    std::optional<ConversationBannerLook> look() const;

    ValueNotifier<ConversationConnectionPhase> &m_phase;
    RefreshFunction m_refresh;
    QWidget *m_icon;
    QLabel *m_label;
    QPushButton *m_button;
    QWidget *m_progress;
    ClockAnimation *m_fade;
    QColor m_surface;
    QColor m_foreground;
    QString m_iconName;
    QString m_lastText;
    bool m_shownBefore = false;
    bool m_refreshing = false;
    bool m_showsConnected = true;
    TaskScope m_scope{QStringLiteral("Conversation")};
};
