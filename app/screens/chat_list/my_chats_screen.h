#pragma once

#include "core/async/task_scope.h"
#include "core/chat/chat_list_filter.h"
#include "screens/chat_list/chat_actions.h"
#include "core/ui/oskel_theme_palette.h"
#include "screens/chat_list/chat_list_model.h"
#include "screens/chat_list/chat_list_view.h"
#include "screens/chat_list/chat_list_services.h"

#include <QPointer>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <optional>

class DesktopChatWorkspace;
class OskelDrawer;
class PullToRevealArchive;
class QLabel;
class QLineEdit;
class QVBoxLayout;

// The archive switch of the chat list's header: a menu with one entry that
// flips between the active and the archived view.
class ChatArchiveMenuButton : public QToolButton
{
    Q_OBJECT

public:
    ChatArchiveMenuButton(bool showingArchived, std::function<void()> onToggle, QWidget *parent = nullptr);
    QString entryText() const;
    // The other view now shows: the entry flips.
    void setShowingArchived(bool showingArchived);

private:
    bool m_showingArchived;
    QAction *m_entry = nullptr;
};

// The main screen of the unlocked application: the desktop workspace with the
// chat list pane and, for the selected chat, its conversation. Every change of
// an observed store schedules one derivation for the next event-loop turn.
class MyChatsScreen : public QWidget
{
    Q_OBJECT

public:
    // Optional places for the list filters built elsewhere (message requests,
    // the backup reminder); left out when not given. Each is built once, at
    // the first derivation that draws the list, and kept across rebuilds of
    // the filter section, so it keeps its own state (a running snooze, a
    // reminder's wake-up).
    struct ListFilterSlots
    {
        std::function<QWidget *(MyChatsScreen &)> messageRequestsTile;
        std::function<QWidget *(MyChatsScreen &, std::function<void()> onBackUpNow)> backupReminderBanner;
    };
    // The message requests tile and the backup reminder banner over the
    // context's stores.
    static ListFilterSlots standardFilterSlots(const ChatListServices &services);

    // With the standard list filters.
    explicit MyChatsScreen(ChatListServices services, QWidget *parent = nullptr);
    MyChatsScreen(ChatListServices services, ListFilterSlots filterSlots, QWidget *parent = nullptr);
    ~MyChatsScreen() override;

    const ChatListFilterState &filterState() const { return m_filter; }
    std::optional<QString> selectedChatId() const { return m_selectedChatId; }
    int selectionGeneration() const { return m_selectionGeneration; }
    std::optional<QString> selectedQuery() const { return m_selectedQuery; }
    int derivationCount() const { return m_derivations; }
    DesktopChatWorkspace *workspace() const { return m_workspace; }
    QLineEdit *searchField() const { return m_search; }
    // The list pane's current visible chat ids, in order.
    QStringList visibleChatIds() const { return m_visibleIds; }
    // The rows of the list, as the stores change them.
    ChatListModel *listModel() const { return m_model; }
    // The list that paints them (null while nothing is drawn).
    ChatListView *listView() const { return m_view; }

    void openThread(const QString &chatId);
    void toggleArchived();
    void clearListFilters();
    void selectCategory(const QString &category);
    void clearSelection();
    // The rail's "Settings": the drawer over this screen.
    OskelDrawer *openDrawer();

    // Rebuilds now rather than on the next turn (benchmarks).
    void deriveNow();

signals:
    // The list pane was brought up to date by a derivation.
    void listRebuilt();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildHeaderButtons(const OskelThemeColors &colors);
    void orderFocus();
    void leaveSearch();
    bool focusList();
    void scheduleDerive();
    void derive();
    // What the filter section shows; it is rebuilt only when these change.
    struct FilterSectionInputs
    {
        OskelThemeColors colors;
        QStringList options;
        QString effectiveCategory;
        QMap<QString, qint64> unreadCounts;
        bool searchBar = false;
        QMap<QString, QString> people;
        std::optional<QString> senderFilter;
        std::optional<ChatListFilterState::DateRange> dateRangeFilter;
        bool hasQuery = false;
        bool showingArchived = false;

        bool operator==(const FilterSectionInputs &) const = default;
    };
    FilterSectionInputs filterSectionInputs(const ChatListModel::Summary &summary, const OskelThemeColors &colors) const;
    QWidget *buildFilterSection(const FilterSectionInputs &inputsShown);
    // What the empty state shows; it is made again only when these change.
    struct EmptyStateInputs
    {
        OskelThemeColors colors;
        // The view holds chats, none of them listed: the filters are at fault.
        bool viewHasChats = false;
        bool showingArchived = false;

        bool operator==(const EmptyStateInputs &) const = default;
    };
    QWidget *buildEmptyState(const EmptyStateInputs &inputsShown);
    QWidget *connectionBanner();
    void updateThreadPane();
    void updateList(const ChatListModel::Summary &summary, const OskelThemeColors &colors);
    ChatListView *ensureView(const OskelThemeColors &colors);
    void loadDraftPreviews();
    void openCard(RootRoutes::Screen screen, int maxWidth, const QString &routeName);
    ChatListFilter::Snapshot snapshot() const;

    const ChatListServices m_services;
    ListFilterSlots m_slots;
    ChatListFilter m_chatFilter;
    ChatActions m_actions;
    ChatListFilterState m_filter;
    std::optional<QString> m_selectedChatId;
    int m_selectionGeneration = 0;
    std::optional<QString> m_selectedQuery;
    std::optional<QString> m_selectedSenderId;
    std::optional<ChatListFilterState::DateRange> m_selectedDateRange;
    QString m_threadKey;

    QVBoxLayout *m_column = nullptr;
    DesktopChatWorkspace *m_workspace = nullptr;
    QWidget *m_listPane = nullptr;
    QVBoxLayout *m_paneColumn = nullptr;
    QLabel *m_heading = nullptr;
    QVBoxLayout *m_headerRow = nullptr;
    QWidget *m_header = nullptr;
    ChatArchiveMenuButton *m_archiveMenu = nullptr;
    QToolButton *m_compose = nullptr;
    std::optional<OskelThemeColors> m_headerColors;
    QLineEdit *m_search = nullptr;
    QWidget *m_clearSearch = nullptr;
    QPointer<QWidget> m_filterSection;
    std::optional<FilterSectionInputs> m_sectionInputs;
    QPointer<QWidget> m_requestsTile;
    QPointer<QWidget> m_backupBanner;
    bool m_slotsBuilt = false;
    QPointer<PullToRevealArchive> m_list;
    OskelThemeColors m_listColors;
    ChatListModel *m_model = nullptr;
    QPointer<ChatListView> m_view;
    QStringList m_visibleIds;
    bool m_rowsMoved = true;   // rows came, went or moved since m_visibleIds was taken
    std::optional<EmptyStateInputs> m_emptyInputs;
    bool m_pending = false;
    bool m_gated = false;
    int m_derivations = 0;
    int m_draftListener = 0;
    int m_draftRevisionListener = 0;
    // The screen's own work (the draft previews' load, cards, the chat
    // actions), cancelled when the screen goes.
    TaskScope m_scope{QStringLiteral("chat_list")};
};
