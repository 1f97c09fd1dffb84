#pragma once

#include "core/async/task_scope.h"
#include "screens/storage/storage_manager_services.h"
#include "state/storage_manager_service.h"

#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class SettingsScreenScaffold;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

// "1.5 KB": bytes below 1024 whole, then KB, MB and GB with one decimal.
QString storageByteLabel(qint64 bytes);

// "Manage storage": how much space the local copies of attachments and voice
// notes take, by conversation and by file; a file opens for review, and its
// local copy goes after two confirmations. Loads when made; closing it drops
// a scan still running and withdraws a removal still waiting for its turn.
class StorageManagerScreen : public QWidget
{
    Q_OBJECT

public:
    explicit StorageManagerScreen(StorageManagerServices services, QWidget *parent = nullptr);
    ~StorageManagerScreen() override;

    bool isLoading() const { return m_loading; }
    bool isRemoving() const { return m_removing; }
    const std::optional<QString> &error() const { return m_error; }
    const std::optional<StorageUsageSnapshot> &snapshot() const { return m_snapshot; }
    const std::optional<QString> &chatFilter() const { return m_chatFilter; }
    quint64 loadGeneration() const { return m_loadGeneration; }
    TaskScope &taskScope() { return m_scope; }

    // The title of a chat, "Conversation" without one.
    QString chatTitle(const QString &chatId) const;
    // The short message shown for a removal's result.
    static QString removalMessage(StorageRemovalResult result);

    // The steps, as the page's controls run them.
    QCoro::Task<void> load();
    void setChatFilter(std::optional<QString> chatId);
    QCoro::Task<void> review(StorageMediaItem item);

Q_SIGNALS:
    // Every time the page shows a new state.
    void changed();

private:
    bool stillShown() const { return !m_closed; }
    void rebuild();
    void relayoutBar();
    QWidget *label(const QString &text, double pixels, int weight, const QString &key, bool soft = false);

    StorageManagerServices m_services;
    std::shared_ptr<StorageManagerService> m_service;
    std::optional<StorageUsageSnapshot> m_snapshot;
    bool m_loading = true;
    bool m_removing = false;
    std::optional<QString> m_error;
    std::optional<QString> m_chatFilter;
    quint64 m_loadGeneration = 0;
    bool m_closed = false;

    QVBoxLayout *m_column = nullptr;
    QList<QWidget *> m_parts;
    SettingsScreenScaffold *m_scaffold = nullptr;
    QToolButton *m_refresh = nullptr;
    TaskScope m_scope{QStringLiteral("StorageManager")};

protected:
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;
};
