/*
 * Shows how much space local media takes, by conversation and by file, and lets the user remove a
 * local copy after a confirmation sheet. load() scans through a service it opens on first use,
 * review() asks, removes and then loads again, and rebuild() redraws the column from the loading,
 * error, snapshot, filter and removing state. A load counter ties them together: raising it
 * outdates an older scan and withdraws the confirmation of a removal that has not gone through.
 * Because the coroutines can outlive the widget, they check that the screen still exists after
 * each wait before touching its members.
 */
#include "screens/storage/storage_manager_screen.h"

#include "core/errors.h"
#include "core/normalized_id.h"
#include "screens/storage/storage_review_sheet.h"
#include "screens/storage/storage_row.h"
#include "state/chat_store.h"
#include "widgets/kit/after_frame.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/settings_sections.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

const QString kLoadFailed = QStringLiteral("Storage could not be checked. Try again after any backup or restore finishes.");

QString oneDecimal(qint64 bytes, double unit, const char *suffix)
{
    return QString::number(double(bytes) / unit, 'f', 1) + QLatin1String(suffix);
}

} // namespace

// The unit is chosen from the exact byte count, before rounding: 1023 gives "1023 B" and 1024
// gives "1.0 KB". GB is the last unit, so larger totals just grow in number, as 2048.0 GB.
QString storageByteLabel(qint64 bytes)
{
    if (bytes < 1024)
        return QString::number(bytes) + QStringLiteral(" B");
    if (bytes < 1048576)
        return oneDecimal(bytes, 1024.0, " KB");
    if (bytes < 1073741824)
        return oneDecimal(bytes, 1048576.0, " MB");
    return oneDecimal(bytes, 1073741824.0, " GB");
}

StorageManagerScreen::StorageManagerScreen(StorageManagerServices services, QWidget *parent)
    : QWidget(parent)
    , m_services(std::move(services))
{
    setObjectName(QStringLiteral("StorageManagerScreen"));
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("storage-content"));
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(8);
    auto *body = new SettingsPageBody({content}, 640);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scaffold = new SettingsScreenScaffold(QStringLiteral("Manage storage"), body, this);
    outer->addWidget(m_scaffold);

    // A child of the screen and not of the column, so rebuild() keeps it while it replaces the
    // parts. No layout holds it either; relayoutBar() places it.
    m_refresh = new QToolButton(this);
    m_refresh->setObjectName(QStringLiteral("storage-refresh"));
    m_refresh->setToolTip(QStringLiteral("Refresh storage"));
    m_refresh->setAccessibleName(QStringLiteral("Refresh storage"));
    m_refresh->setAutoRaise(true);
    m_refresh->setFixedSize(40, 40);
    m_refresh->setIconSize(QSize(24, 24));
    m_refresh->setCursor(Qt::PointingHandCursor);
    connect(m_refresh, &QToolButton::clicked, this, [this] {
        if (!m_loading && !m_removing)
            m_scope.start(load(), QStringLiteral("load"));
    });

    // Needs m_column, m_scaffold and m_refresh to exist. With nothing loaded yet it draws no
    // parts; the first load is left to AfterFrame.
    rebuild();
    AfterFrame::run(this, m_scope, [this] { m_scope.start(load(), QStringLiteral("load")); });
}

StorageManagerScreen::~StorageManagerScreen()
{
    // A scan still running is dropped and a removal still waiting for its
    // turn finds its confirmation withdrawn.
    m_closed = true;
    // A QPointer to the screen is still set while this body runs, so the raised counter is what
    // makes the removal's check fail here. It is raised before the cancel, so whatever the cancel
    // wakes already sees the new value.
    ++m_loadGeneration;
    m_scope.cancel();
}

// Falls back to "Conversation" without a chat store, for an unknown chat and for a blank title.
// Trimming is only for the test; a title with text is returned as stored.
QString StorageManagerScreen::chatTitle(const QString &chatId) const
{
    if (m_services.chats) {
        const ChatThreadPtr chat = m_services.chats->getChat(NormalizedId(chatId));
        if (chat && !chat->title().trimmed().isEmpty())
            return chat->title();
    }
    return QStringLiteral("Conversation");
}

// There is no default case, so a compiler can warn when a new result is not handled. The failed
// result leaves the switch and takes the last text, as would a value outside the enum.
QString StorageManagerScreen::removalMessage(StorageRemovalResult result)
{
    switch (result) {
    case StorageRemovalResult::removed:
        return QStringLiteral("Local copy removed. The messages are still in your chats.");
    case StorageRemovalResult::cancelled:
        return QStringLiteral("Removal cancelled.");
    case StorageRemovalResult::changed:
        return QStringLiteral("The file or its messages changed. Review the refreshed list before removing it.");
    case StorageRemovalResult::protectedItem:
        return QStringLiteral("This file is needed for a pending send and was kept.");
    case StorageRemovalResult::unavailable:
        return QStringLiteral("This local copy is no longer available.");
    case StorageRemovalResult::failed:
        break;
    }
    return QStringLiteral("Removal could not finish. Message history was kept. Refresh to check remaining local files.");
}

QCoro::Task<void> StorageManagerScreen::load()
{
    if (!stillShown())
        co_return;
    // Each load takes its own number. If load 5 is still scanning when load 6 starts, 5 finds the
    // counter at 6 and returns without changing anything, leaving m_loading for 6 to clear.
    const quint64 generation = ++m_loadGeneration;
    m_loading = true;
    m_error.reset();
    rebuild();
    QPointer<StorageManagerScreen> self(this);
    std::optional<StorageUsageSnapshot> snapshot;
    try {
        if (!m_service) {
            std::shared_ptr<StorageManagerService> service = co_await m_scope.guard(m_services.openService());
            if (!self || !stillShown())
                co_return;
            // Another load may have opened a service during the wait; the first one stored is
            // kept. If opening throws, m_service stays empty and the next load tries again.
            if (!m_service)
                m_service = std::move(service);
        }
        // The local copy keeps the service alive through the scan even if the screen and its
        // member go away.
        const std::shared_ptr<StorageManagerService> service = m_service;
        snapshot = co_await m_scope.guard(service->scan());
    } catch (const CancelledError &) {
        // Cancellation is passed on, so that it does not end up as the load error shown to the
        // user.
        throw;
    } catch (const std::exception &) {
        snapshot.reset();
    }
    // self is tested first, since the other two conditions read members of the screen.
    if (!self || !stillShown() || generation != m_loadGeneration)
        co_return;
    m_loading = false;
    // After a failure the earlier snapshot stays in place, but rebuild() tests m_error first and
    // shows the error instead.
    if (snapshot)
        m_snapshot = std::move(snapshot);
    else
        m_error = kLoadFailed;
    rebuild();
}

// Redraws from the snapshot already held, without a new scan. A load does not reset the filter, so
// a chat that has no files left shows an empty file list until the chip clears it.
void StorageManagerScreen::setChatFilter(std::optional<QString> chatId)
{
    if (m_chatFilter == chatId)
        return;
    m_chatFilter = std::move(chatId);
    rebuild();
}

// Takes the item by value, because the row that started the review and the snapshot it came from
// can be replaced while the sheet is open.
QCoro::Task<void> StorageManagerScreen::review(StorageMediaItem item)
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(this);
    if (!layer || !m_service || m_removing)
        co_return;
    QPointer<StorageManagerScreen> self(this);
    const std::shared_ptr<StorageManagerService> service = m_service;
    auto *sheet = new StorageReviewSheet(
        item, service, [self](const QString &chatId) { return self ? self->chatTitle(chatId) : QStringLiteral("Conversation"); },
        m_services);
    const QVariant answer = co_await m_scope.guard(layer->showSheet(sheet, true, 0.85));
    // Only a boolean true confirms. A sheet closed without an answer gives an invalid variant,
    // which fails the type test.
    if (!self || !stillShown() || answer.typeId() != QMetaType::Bool || !answer.toBool())
        co_return;
    // Read once the sheet has answered, so a load started from here on withdraws the confirmation.
    const quint64 generation = m_loadGeneration;
    m_removing = true;
    rebuild();
    // The confirmation holds while the page is shown and has not loaded again.
    const StorageRemovalResult result = co_await service->remove(
        item, [self, generation] { return self && self->stillShown() && self->m_loadGeneration == generation; });
    if (!self || !stillShown())
        co_return;
    m_removing = false;
    // The layer is looked up again, as the one found before the waits may no longer be the
    // nearest.
    if (ModalLayer *l = ViewFrame::nearestModalLayer(this))
        l->postSnackBar(removalMessage(result));
    // Loads whatever the result was, since "changed" and "unavailable" also mean that the list
    // shown is out of date.
    co_await load();
}

// Takes font and colours from the screen, as the new label has no parent yet. It enters the label
// in m_parts itself, which is why add() in rebuild() checks before appending.
QWidget *StorageManagerScreen::label(const QString &text, double pixels, int weight, const QString &key, bool soft)
{
    auto *l = new QLabel(text);
    l->setObjectName(key);
    l->setWordWrap(true);
    l->setFont(settingsFont(this, pixels, weight));
    QPalette palette = l->palette();
    const OskelThemeColors colors = settingsTheme(this);
    palette.setColor(QPalette::WindowText, soft ? colors.textSoft : colors.text);
    l->setPalette(palette);
    l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_parts.append(l);
    return l;
}

void StorageManagerScreen::rebuild()
{
    // A row may be what is being clicked: out of the page now, deleted once
    // the click is over.
    for (QWidget *part : std::as_const(m_parts)) {
        m_column->removeWidget(part);
        part->hide();
        part->setParent(nullptr);
        part->deleteLater();
    }
    m_parts.clear();
    const OskelThemeColors colors = settingsTheme(this);
    m_refresh->setEnabled(!m_loading && !m_removing);
    m_refresh->setIcon(StorageGlyphs::icon(QStringLiteral("refresh"), m_refresh->isEnabled() ? colors.header : colors.textSoft));

    auto add = [this](QWidget *w) {
        if (!m_parts.contains(w))
            m_parts.append(w);
        m_column->addWidget(w);
    };

    // Loading wins over an error, and an error over a snapshot, so old figures are hidden during a
    // new scan.
    if (m_loading) {
        auto *progress = new QProgressBar;
        progress->setObjectName(QStringLiteral("storage-loading"));
        // An equal minimum and maximum of 0 makes Qt show a busy bar without a percentage.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setMaximumHeight(6);
        add(progress);
    } else if (m_error) {
        add(label(*m_error, 15, 400, QStringLiteral("storage-error")));
        QPushButton *retry = settingsActionButton(QStringLiteral("Try again"), QStringLiteral("refresh"), QStringLiteral("storage-retry"),
                                                  true, this);
        // Built with the screen as its parent, then detached; the column gives it the content
        // widget as its new parent.
        retry->setParent(nullptr);
        connect(retry, &QPushButton::clicked, this, [this] { m_scope.start(load(), QStringLiteral("load")); });
        add(retry);
    } else if (m_snapshot) {
        const StorageUsageSnapshot &s = *m_snapshot;
        add(label(storageByteLabel(s.totalBytes()), 32, 700, QStringLiteral("storage-total")));
        add(label(QStringLiteral("Local attachments and voice notes"), 16, 600, QStringLiteral("storage-heading")));
        add(label(QStringLiteral("Review a file before removing its local copy. Message text, captions and receipts stay in your "
                                 "chats. Nothing is removed automatically."),
                  13, 400, QStringLiteral("storage-intro"), true));
        if (s.protectedBytes() > 0)
            add(label(storageByteLabel(s.protectedBytes()) + QStringLiteral(" protected for pending sends."), 13, 400,
                      QStringLiteral("storage-protected"), true));
        // The callback is optional, so it is tested before it is called.
        if (m_services.legacyHistoryFailures && m_services.legacyHistoryFailures() > 0)
            add(label(QStringLiteral("A previous Windows history copy could not be secured. Its original data was retained."), 13, 400,
                      QStringLiteral("storage-legacy-history"), true));
        if (const int deferred = m_services.deferredVoiceMigrations ? m_services.deferredVoiceMigrations() : 0; deferred > 0)
            add(label(QString::number(deferred)
                          + QStringLiteral(" existing voice files could not be migrated. Their original files have been retained."),
                      13, 400, QStringLiteral("storage-deferred-voice"), true));
        if (s.unresolved > 0)
            add(label(QString::number(s.unresolved)
                          + QStringLiteral(" message references have no accessible app-owned local file. Files you chose from "
                                           "elsewhere are excluded."),
                      13, 400, QStringLiteral("storage-unresolved"), true));

        add(label(QStringLiteral("By conversation"), 15, 600, QStringLiteral("storage-by-chat-heading")));
        const QMap<QString, qint64> byChat = s.bytesByChat();
        QList<QPair<QString, qint64>> chats;
        for (auto it = byChat.cbegin(); it != byChat.cend(); ++it)
            chats.append({it.key(), it.value()});
        // The map yields chats in key order and the stable sort keeps that order for equal sizes:
        // a 5, b 9, c 5 becomes b, a, c.
        std::stable_sort(chats.begin(), chats.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
        if (chats.isEmpty())
            add(label(QStringLiteral("No local media to manage."), 14, 400, QStringLiteral("storage-empty"), true));
        for (const auto &[chatId, bytes] : std::as_const(chats)) {
            auto *row = new StorageRow({.title = chatTitle(chatId), .trailingText = storageByteLabel(bytes),
                                        .selected = m_chatFilter == chatId},
                                       [this, id = chatId] {
                                           if (!m_removing)
                                               setChatFilter(id);
                                       });
            row->setObjectName(QStringLiteral("storage-chat-") + chatId);
            add(row);
        }
        const bool shared = std::any_of(s.items.cbegin(), s.items.cend(), [](const StorageMediaItem &i) { return i.chatIds().size() > 1; });
        if (shared)
            add(label(QStringLiteral("Shared files appear in each conversation total. The overall total counts each file once."), 13, 400,
                      QStringLiteral("storage-shared-note"), true));

        add(label(QStringLiteral("Largest local files"), 15, 600, QStringLiteral("storage-files-heading")));
        if (m_chatFilter) {
            auto *chip = new QPushButton(chatTitle(*m_chatFilter));
            chip->setObjectName(QStringLiteral("storage-filter-chip"));
            chip->setIcon(StorageGlyphs::icon(QStringLiteral("close"), colors.text));
            // Right-to-left layout puts the close icon after the text.
            chip->setLayoutDirection(Qt::RightToLeft);
            chip->setToolTip(QStringLiteral("Show all files"));
            chip->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
            connect(chip, &QPushButton::clicked, this, [this] { setChatFilter(std::nullopt); });
            add(chip);
        }
        // Files keep the snapshot's order; unlike the chats above, they are not sorted here.
        for (const StorageMediaItem &item : s.items) {
            if (m_chatFilter && !item.chatIds().contains(*m_chatFilter))
                continue;
            // The first message decides the icon; an item without messages gets the file icon.
            const bool voice = !item.messages.isEmpty() && item.messages.first()->isVoiceNote();
            QString line = storageByteLabel(item.bytes()) + QStringLiteral(" · ") + QString::number(item.messages.size())
                + QStringLiteral(" message") + (item.messages.size() == 1 ? QString() : QStringLiteral("s"));
            if (item.isProtected)
                line += QStringLiteral("\nProtected: pending send or send state could not be confirmed");
            // Protected files open the review too; only the icon and the extra line differ. The
            // handler holds its own copy of the item, so it does not depend on the snapshot.
            auto *row = new StorageRow({.leadingIcon = voice ? QStringLiteral("mic") : QStringLiteral("file"),
                                        .title = item.title(),
                                        .subtitle = line,
                                        .trailingIcon = item.isProtected ? QStringLiteral("lock") : QStringLiteral("chevron_right")},
                                       [this, item] {
                                           if (!m_removing)
                                               m_scope.start(review(item), QStringLiteral("review"));
                                       });
            row->setObjectName(QStringLiteral("storage-item-") + (item.messages.isEmpty() ? QString() : item.messages.first()->id()));
            add(row);
        }
        if (m_removing) {
            auto *progress = new QProgressBar;
            progress->setObjectName(QStringLiteral("storage-removing"));
            progress->setRange(0, 0);
            progress->setTextVisible(false);
            progress->setMaximumHeight(3);
            add(progress);
        }
    }
    if (auto *body = m_scaffold->body())
        body->refreshLayout();
    relayoutBar();
    Q_EMIT changed();
}

// At a width of 600 the 40 pixel button sits at x = 508 on a card and at 552 otherwise. Raising it
// keeps it above the scaffold, which covers the same area.
void StorageManagerScreen::relayoutBar()
{
    // In the title bar, left of the close button when the page is a card.
    const int inset = m_scaffold->isOverlayForm() ? 52 : 8;
    m_refresh->move(width() - inset - m_refresh->width(), 8);
    m_refresh->raise();
}

void StorageManagerScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    relayoutBar();
}

// The inset depends on the page's form as well as its width, so the button is placed again on show
// even without a resize.
void StorageManagerScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    relayoutBar();
}
