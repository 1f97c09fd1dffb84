#pragma once

#include "core/async/task_scope.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class ChatReadabilityStore;
class OskelSwitch;
class QLabel;
class SettingsTile;
class TypingIndicatorService;
class TypingIndicatorsStore;

// The "Automatic readability" switch with a live preview of an outgoing
// bubble and its time label.
class ChatReadabilityTile : public QWidget
{
    Q_OBJECT

public:
    explicit ChatReadabilityTile(ChatReadabilityStore &store, QWidget *parent = nullptr);

    bool isSaving() const { return m_saving; }
    OskelSwitch *toggle() const { return m_toggle; }
    // The preview's colours as shown now; the time label's background is
    // invalid while it has none.
    QColor bubbleBackground() const { return m_bubbleBackground; }
    QColor bubbleText() const { return m_bubbleText; }
    QColor timeBackground() const { return m_timeBackground; }
    QColor timeText() const { return m_timeText; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    static QCoro::Task<bool> save(ChatReadabilityStore &store, bool value);
    QCoro::Task<void> change(bool value);
    void apply();

    ChatReadabilityStore &m_store;
    bool m_saving = false;
    OskelSwitch *m_toggle;
    QLabel *m_bubble;
    QLabel *m_time;
    QColor m_bubbleBackground;
    QColor m_bubbleText;
    QColor m_timeBackground;
    QColor m_timeText;
    TaskScope m_scope{QStringLiteral("SettingTiles")};
};

// The "Typing Indicators" switch: it turns on only while the relay offers
// typing indicators, and off at any time.
class TypingIndicatorPrivacyTile : public QWidget
{
    Q_OBJECT

public:
    TypingIndicatorPrivacyTile(TypingIndicatorsStore &store, TypingIndicatorService &service, QWidget *parent = nullptr);

    bool isSaving() const { return m_saving; }
    OskelSwitch *toggle() const { return m_toggle; }
    QString subtitle() const;
    bool switchEnabled() const;

    // Runs Set with `enabled` (what a tap on the row or the switch does).
    void set(bool enabled);

private:
    static QCoro::Task<QString> save(TypingIndicatorsStore &store, TypingIndicatorService &service, bool enabled);
    QCoro::Task<void> setTask(bool enabled);
    static QCoro::Task<void> refresh(TypingIndicatorService &service);
    void apply();

    TypingIndicatorsStore &m_store;
    TypingIndicatorService &m_service;
    bool m_saving = false;
    OskelSwitch *m_toggle;
    SettingsTile *m_tile;
    QString m_shownSubtitle;
    TaskScope m_scope{QStringLiteral("SettingTiles")};
};
