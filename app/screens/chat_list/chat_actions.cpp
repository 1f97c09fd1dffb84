/*
 * Opens the action sheet for one chat and carries out what the user picks. showChatActions reads
 * the chat's mute, unread and pin state, askAction turns the sheet into a string code, and
 * dispatch sends that code to a store or a further dialog. Buttons close their dialog through
 * ViewFrame::maybePop, and the value they pass is what the waiting coroutine receives; an invalid
 * QVariant means no answer. Waits on user input are guarded by m_scope, so they do not resume into
 * destroyed actions; code after an unguarded await must not touch members.
 */
#include "screens/chat_list/chat_actions.h"

#include "core/async/async.h"
#include "core/chat/chat_deletion_coordinator.h"
#include "core/chat/chat_list_filter.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "state/chat_category_store.h"
#include "state/chat_store.h"
#include "state/chat_unread_store.h"
#include "state/contacts_store.h"
#include "state/stand_ins/push_store.h"
#include "widgets/chat_mute_options.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A dialog option: a click anywhere in its row chooses it, not only on its
// circle or its text.
class RowRadioButton : public QRadioButton
{
public:
    using QRadioButton::QRadioButton;

protected:
    bool hitButton(const QPoint &pos) const override { return rect().contains(pos); }
};


// The key becomes the label's object name, which stays empty for labels that need none. The parent
// also supplies the base for the font, so it must not be left out.
QLabel *text(const QString &value, QWidget *parent, double pixels, int weight, const QString &key = QString())
{
    auto *label = new QLabel(value, parent);
    label->setObjectName(key);
    label->setWordWrap(true);
    label->setFont(settingsFont(parent, pixels, weight));
    return label;
}

// Made without a parent: the button belongs to the dialog content once the caller puts it into
// that content's layout, so each button must be added to one.
QPushButton *button(const QString &label, const QString &key, bool filled)
{
    auto *result = new QPushButton(label);
    result->setObjectName(key);
    result->setCursor(Qt::PointingHandCursor);
    const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    result->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 12px;"
                                         " padding: 8px 16px; font-weight: 700; }")
                              .arg(filled ? colors.accent.name() : colors.surfaceAlt.name(),
                                   filled ? colors.buttonText.name() : colors.text.name(), colors.border.name()));
    return result;
}

// A dialog's content: a title over a column the caller fills.
QWidget *dialogContent(const QString &key, const QString &title, QVBoxLayout *&column)
{
    // Has no parent yet; the caller hands it to the modal layer, which shows it. The column comes
    // back through the reference parameter, already holding the title, so whatever the caller adds
    // lands below it.
    auto *content = new QWidget;
    content->setObjectName(key);
    column = new QVBoxLayout(content);
    column->setContentsMargins(22, 22, 22, 18);
    column->setSpacing(10);
    column->addWidget(text(title, content, 18, 600, key + QStringLiteral("-title")));
    return content;
}

QHBoxLayout *buttonRow(QVBoxLayout *column, const QList<QPushButton *> &buttons)
{
    auto *row = new QHBoxLayout;
    // The stretch takes the free width, which pushes the buttons to the right end in the order of
    // the list.
    row->addStretch(1);
    for (QPushButton *b : buttons)
        row->addWidget(b);
    // Adding the row to the content's column also gives the buttons their parent widget.
    column->addLayout(row);
    return row;
}

// The label serves three times: as the text above the field, as its placeholder and as the name
// read out by assistive technology.
QLineEdit *field(QWidget *content, QVBoxLayout *column, const QString &label, const QString &key, const QString &initial)
{
    column->addWidget(text(label, content, 12, 600));
    auto *edit = new QLineEdit(initial, content);
    edit->setObjectName(key);
    edit->setPlaceholderText(label);
    edit->setAccessibleName(label);
    column->addWidget(edit);
    return edit;
}

void focusLater(QLineEdit *edit)
{
    // Callers run this before the dialog is shown, so the focus waits for the next turn of the
    // event loop. With edit as the context object, the call is dropped if the field is destroyed
    // first.
    QTimer::singleShot(0, edit, [edit] {
        edit->setFocus(Qt::OtherFocusReason);
        edit->selectAll();
    });
}

ModalLayer *layerOf(QWidget *view)
{
    return view ? ViewFrame::nearestModalLayer(view) : nullptr;
}

// The chat's peer, where the selected chat names one.
std::optional<NormalizedId> peerOf(const ChatThread &chat)
{
    // A missing contact id and an empty one end up the same: no peer. Callers then treat the chat
    // as one without a contact.
    NormalizedId id(chat.contactId().value_or(QString()));
    return id.isEmpty() ? std::nullopt : std::optional<NormalizedId>(std::move(id));
}

} // namespace

// Stores holds references, so every store must outlive this object.
ChatActions::ChatActions(Stores stores, Selection selection) : m_stores(stores), m_selection(std::move(selection)) { }

void ChatActions::setDisplayTitle(std::function<QString(const ChatThread &)> displayTitle)
{
    m_displayTitle = std::move(displayTitle);
}

// The first source that applies wins: the title function handed in by the chat list, then the
// peer's name from the contacts store, then the chat's own title. A chat without a peer whose
// title is only spaces is named "Group".
QString ChatActions::displayTitle(const ChatThread &chat) const
{
    if (m_displayTitle)
        return m_displayTitle(chat);
    if (const std::optional<NormalizedId> peer = peerOf(chat))
        return m_stores.contacts.displayNameForContactId(peer, chat.title());
    const QString title = chat.title().trimmed();
    return title.isEmpty() ? QStringLiteral("Group") : title;
}

QCoro::Task<void> ChatActions::showChatActions(QWidget *view, ChatThreadPtr chat)
{
    if (!chat)
        co_return;
    // The state is read before the sheet opens. The pin state is also kept for dispatch, so the
    // choice does what its label offered even if the chat is pinned or unpinned elsewhere while
    // the sheet is open.
    const bool muted = m_stores.push.isMuted(chat->id());
    const qint64 unread = m_stores.unread.unreadForChat(NormalizedId(chat->id()));
    const bool pinned = chat->pinned();
    // The guard ends this coroutine here if the actions were destroyed while the sheet was open,
    // so dispatch is not called on a dead object.
    const std::optional<QString> code = co_await m_scope.guard(askAction(view, *chat, muted, unread));
    if (!code)
        co_return;
    co_await dispatch(view, chat, *code, pinned);
}

// Reads chat only before its one await, so the reference need not stay valid while the sheet is
// open. A view without a modal layer gives none, the same result as a dismissed sheet.
QCoro::Task<std::optional<QString>> ChatActions::askAction(QWidget *view, const ChatThread &chat, bool muted, qint64 unread)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return std::nullopt;
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("chat-actions-sheet"));
    auto *column = new QVBoxLayout(content);
    column->setContentsMargins(18, 10, 18, 18);
    column->setSpacing(8);
    auto *handle = new QWidget(content);
    handle->setObjectName(QStringLiteral("chat-actions-handle"));
    handle->setFixedSize(36, 4);
    handle->setStyleSheet(QStringLiteral("background: %1; border-radius: 2px;").arg(settingsTheme(view).border.name()));
    column->addWidget(handle, 0, Qt::AlignHCenter);
    column->addWidget(text(displayTitle(chat), content, 17, 600, QStringLiteral("chat-actions-title")));
    const std::optional<NormalizedId> peer = peerOf(chat);
    const ContactPtr contact = peer ? m_stores.contacts.getById(*peer) : nullptr;
    const QString category = ChatListFilter::categoryForChat(contact, chat);
    // The line under the title joins the archive state and the category, for example "Active chat
    // - Work"; without a category the first part stands alone.
    QString state = chat.archived() ? QStringLiteral("Archived chat") : QStringLiteral("Active chat");
    if (!category.isEmpty())
        state += QStringLiteral(" - ") + category;
    column->addWidget(text(state, content, 13, 400, QStringLiteral("chat-actions-state")));

    struct Entry
    {
        QString icon;
        QString text;
        QString key;
        QString code;
    };
    // Labels name the change, not the present state. Archiving has a separate code for each
    // direction, while pin, mute and read-state use one code for both, so the direction is settled
    // later, when the code is carried out. Each code here needs its branch in dispatch; "cancel"
    // has none on purpose, as it changes nothing.
    const QList<Entry> entries{
        chat.archived() ? Entry{QStringLiteral("inbox"), QStringLiteral("Unarchive chat"), QStringLiteral("chat-action-unarchive"), QStringLiteral("unarchive")}
                        : Entry{QStringLiteral("inbox"), QStringLiteral("Archive chat"), QStringLiteral("chat-action-archive"), QStringLiteral("archive")},
        {QStringLiteral("star"), chat.pinned() ? QStringLiteral("Unpin chat") : QStringLiteral("Pin chat"), QStringLiteral("chat-action-pin"), QStringLiteral("pin")},
        {QStringLiteral("close"), QStringLiteral("Delete chat"), QStringLiteral("chat-action-delete"), QStringLiteral("delete")},
        {QStringLiteral("person"), QStringLiteral("Edit display name"), QStringLiteral("chat-action-edit-name"), QStringLiteral("edit-name")},
        {QStringLiteral("palette"), QStringLiteral("Change category"), QStringLiteral("chat-action-change-category"), QStringLiteral("category")},
        {QStringLiteral("bell"), muted ? QStringLiteral("Unmute push notifications") : QStringLiteral("Mute push notifications"),
         QStringLiteral("chat-action-mute"), QStringLiteral("mute")},
        {QStringLiteral("check"), unread >= 1 ? QStringLiteral("Mark read") : QStringLiteral("Mark unread"),
         QStringLiteral("chat-action-read-state"), QStringLiteral("read-state")},
        {QStringLiteral("arrow_back"), QStringLiteral("Cancel"), QStringLiteral("chat-action-cancel"), QStringLiteral("cancel")},
    };
    QList<QWidget *> tiles;
    for (const Entry &entry : entries) {
        // The callback keeps its own copy of the code, so it does not depend on the loop's entry.
        // Clicking the tile closes the sheet with that code as its answer.
        const QString code = entry.code;
        tiles.append(new SettingsTile(entry.icon, entry.text, QString(), [content, code] { ViewFrame::maybePop(content, code); },
                                      nullptr, entry.key));
    }
    column->addWidget(new SettingsCard(tiles));
    const QVariant answer = co_await layer->showSheet(content, true, 0.9);
    // Closing the sheet without choosing a tile leaves no answer, unlike the Cancel tile, which
    // answers "cancel".
    if (!answer.isValid())
        co_return std::nullopt;
    co_return answer.toString();
}

// Needs a chat that is not null, which showChatActions has checked. A code that matches no branch,
// such as "cancel", does nothing. For "pin" the new value is the opposite of pinnedAtOpen: a chat
// pinned when the sheet opened is unpinned.
QCoro::Task<void> ChatActions::dispatch(QWidget *view, ChatThreadPtr chat, QString code, bool pinnedAtOpen)
{
    const QString id = chat->id();
    if (code == QLatin1String("pin"))
        co_await m_stores.chats.setPinned(NormalizedId(id), !pinnedAtOpen);
    else if (code == QLatin1String("archive"))
        co_await archiveChat(view, id);
    else if (code == QLatin1String("unarchive"))
        co_await m_stores.chats.unarchiveChat(NormalizedId(id));
    else if (code == QLatin1String("delete"))
        co_await confirmDeleteChat(view, chat);
    else if (code == QLatin1String("edit-name"))
        co_await showDisplayNameEditor(view, chat);
    else if (code == QLatin1String("category"))
        co_await showCategoryEditor(view, chat);
    else if (code == QLatin1String("mute"))
        co_await showChatMuteOptions(view, m_stores.push, id);
    else if (code == QLatin1String("read-state"))
        co_await toggleReadState(id);
}

QCoro::Task<void> ChatActions::archiveChat(QWidget *view, QString chatId)
{
    // The view may be destroyed while the store works, so after the await only this pointer may be
    // used, not view.
    QPointer<QWidget> shown(view);
    // The result is false when there was nothing to archive; then no snack bar offers to undo it.
    const bool found = co_await m_scope.guard(m_stores.chats.archiveChat(NormalizedId(chatId)));
    ModalLayer *layer = shown ? layerOf(shown) : nullptr;
    if (!found || !layer)
        co_return;
    // The snack bar lives in the window's layer: its "Undo" is a store write
    // the user asks for, so it runs even when the list has gone meanwhile.
    m_scope.start(
        [](QCoro::Task<ModalLayer::SnackBarClosedReason> shownBar, ChatStore *chats, QString id) -> QCoro::Task<void> {
            // The lambda captures nothing: captures would vanish with the lambda object once the
            // call returns, while parameters live in the coroutine's own frame until it ends. It
            // also takes the store by pointer rather than through this object. A bar that closes
            // for another reason than its button leaves the chat archived.
            if (co_await std::move(shownBar) == ModalLayer::SnackBarClosedReason::Action)
                co_await chats->unarchiveChat(NormalizedId(id));
        }(layer->showSnackBar(QStringLiteral("Chat archived"), QStringLiteral("Undo"), [] {}), &m_stores.chats, chatId),
        QStringLiteral("undo archive"));
}

QCoro::Task<void> ChatActions::confirmDeleteChat(QWidget *view, ChatThreadPtr chat)
{
    // Watches the view across both awaits, the dialog and the deletion.
    QPointer<QWidget> shown(view);
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("chat-delete-dialog"), QStringLiteral("Delete chat?"), column);
    column->addWidget(text(QStringLiteral("This removes ") + displayTitle(*chat) + QStringLiteral(" from this device. This cannot be undone."),
                           content, 13, 400, QStringLiteral("chat-delete-text")));
    QPushButton *cancel = button(QStringLiteral("Cancel"), QStringLiteral("chat-delete-cancel"), false);
    QPushButton *remove = button(QStringLiteral("Delete"), QStringLiteral("chat-delete-confirm"), true);
    buttonRow(column, {cancel, remove});
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, false); });
    QObject::connect(remove, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, true); });
    const QVariant answer = co_await m_scope.guard(layer->showDialog(content, true));
    // Cancel answers false and dismissing the dialog gives no answer; both keep the chat.
    if (!answer.isValid() || !answer.toBool())
        co_return;
    // The deletion below is not guarded, so it runs to its end even if the actions are destroyed
    // meanwhile. The id and the selection callbacks are therefore copied first, and nothing after
    // the await reads a member.
    const QString id = chat->id();
    const Selection selection = m_selection;
    const bool deleted = co_await m_stores.deletion.deleteChat(NormalizedId(id));
    // The selection is asked for again after the deletion, because the user may have opened
    // another chat in the meantime; only a selection still on the deleted chat is cleared. Either
    // callback may be empty, as Selection defaults to none, so both are tested before being
    // called.
    if (deleted && shown && selection.selected && selection.selected() == std::optional<QString>(id) && selection.clear)
        selection.clear();
}

// Edits one of two things: with a known contact, the contact's local name; otherwise the title of
// the chat itself. A chat whose peer is not in the contacts store counts as having no contact.
QCoro::Task<void> ChatActions::showDisplayNameEditor(QWidget *view, ChatThreadPtr chat)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return;
    const std::optional<NormalizedId> contactId = peerOf(*chat);
    const ContactPtr contact = contactId ? m_stores.contacts.getById(*contactId) : nullptr;
    const QString alias = contact ? contact->localDisplayName().value_or(QString()) : QString();
    // The field starts with the local name if the contact has one, else with the title the chat is
    // shown by.
    const QString initial = contact && contact->localDisplayName() ? *contact->localDisplayName() : displayTitle(*chat);

    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("chat-name-dialog"), QStringLiteral("Edit Display Name"), column);
    QLineEdit *edit = field(content, column, QStringLiteral("Local name"), QStringLiteral("chat-name-field"), initial);
    if (contact && !contact->displayName().trimmed().isEmpty())
        column->addWidget(text(QStringLiteral("Original: ") + contact->displayName(), content, 12, 400, QStringLiteral("chat-name-original")));
    QList<QPushButton *> buttons;
    // Offered only when there is an alias to remove; a blank one does not count.
    if (contact && !alias.trimmed().isEmpty()) {
        QPushButton *clear = button(QStringLiteral("Clear Alias"), QStringLiteral("chat-name-clear-alias"), false);
        // The dialog's answer is a string in either case, so this button sends a marker instead of
        // a name, and the code after the dialog compares with it before trimming.
        QObject::connect(clear, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, ChatActions::clearAliasSentinel()); });
        buttons.append(clear);
    }
    QPushButton *cancel = button(QStringLiteral("Cancel"), QStringLiteral("chat-name-cancel"), false);
    QPushButton *save = button(QStringLiteral("Save"), QStringLiteral("chat-name-save"), true);
    buttons << cancel << save;
    buttonRow(column, buttons);
    // Closing without a value leaves the answer invalid, which differs from saving an empty field:
    // that gives a valid, empty string.
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    QObject::connect(save, &QPushButton::clicked, content, [content, edit] { ViewFrame::maybePop(content, edit->text()); });
    focusLater(edit);
    const QVariant answer = co_await m_scope.guard(layer->showDialog(content, true));
    if (!answer.isValid())
        co_return;
    const QString typed = answer.toString();
    if (contact) {
        if (typed == clearAliasSentinel()) {
            co_await m_stores.contacts.clearLocalDisplayName(NormalizedId(contact->id()));
        } else {
            const QString name = typed.trimmed();
            // A blank name is stored as none: typing "  " trims to an empty string and passes
            // nullopt, while " Ann " is stored as "Ann".
            co_await m_stores.contacts.setLocalDisplayName(NormalizedId(contact->id()), name.isEmpty() ? std::nullopt : std::optional<QString>(name));
        }
        co_return;
    }
    // Without a contact the trimmed text is the new chat title; a cleared field arrives here as an
    // empty string.
    co_await m_stores.chats.renameChat(NormalizedId(chat->id()), typed.trimmed());
}

// Being static, it has no scope to guard its wait, so a caller that goes on to use its own members
// must guard the returned task, as showCategoryEditor does. The text comes back untrimmed.
QCoro::Task<std::optional<QString>> ChatActions::promptCategoryName(QWidget *view)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return std::nullopt;
    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("category-name-dialog"), QStringLiteral("New Category"), column);
    QLineEdit *edit = field(content, column, QStringLiteral("Category name"), QStringLiteral("category-name-field"), QString());
    QPushButton *cancel = button(QStringLiteral("Cancel"), QStringLiteral("category-name-cancel"), false);
    QPushButton *save = button(QStringLiteral("Save"), QStringLiteral("category-name-save"), true);
    buttonRow(column, {cancel, save});
    // Shared by the Save button and the Enter key, so both give the same answer.
    const auto answerText = [content, edit] { ViewFrame::maybePop(content, edit->text()); };
    QObject::connect(cancel, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content); });
    QObject::connect(save, &QPushButton::clicked, content, answerText);
    QObject::connect(edit, &QLineEdit::returnPressed, content, answerText);
    focusLater(edit);
    const QVariant answer = co_await layer->showDialog(content, true);
    if (!answer.isValid())
        co_return std::nullopt;
    co_return answer.toString();
}

// Shows the categories as radio buttons, with a further dialog for a new name, and stores the
// result on the contact if there is one, else on the chat.
QCoro::Task<void> ChatActions::showCategoryEditor(QWidget *view, ChatThreadPtr chat)
{
    ModalLayer *layer = layerOf(view);
    if (!layer)
        co_return;
    const std::optional<NormalizedId> contactId = peerOf(*chat);
    const ContactPtr contact = contactId ? m_stores.contacts.getById(*contactId) : nullptr;
    QStringList options;
    if (contact) {
        options = m_stores.contacts.categoryOptionsForContacts();
    } else {
        // The first entry is the list filter for all chats, not a category a chat can have. It
        // fills index 0, which the loop below skips; the contacts store's list is read the same
        // way.
        options << ChatListFilterState::allCategory() << ChatCategoryStore::uncategorized();
        options += m_stores.categories.categories();
    }
    // A chat without a category gets the uncategorized option checked, so the dialog shows where
    // it stands.
    QString current = ChatListFilter::categoryForChat(contact, *chat);
    if (current.isEmpty())
        current = ChatCategoryStore::uncategorized();

    QVBoxLayout *column = nullptr;
    QWidget *content = dialogContent(QStringLiteral("chat-category-dialog"), QStringLiteral("Change Category"), column);
    // Starts at 1 to leave out the filter entry: "all", "uncategorized", "Work" gives two radio
    // buttons. An empty list gives none.
    for (qsizetype i = 1; i < options.size(); ++i) {
        const QString option = options[i];
        auto *radio = new RowRadioButton(option, content);
        radio->setObjectName(QStringLiteral("chat-category-option:") + option);
        radio->setChecked(option == current);
        // A click is the whole answer, with no Save button. The clicked signal is not sent by
        // setChecked above, so preselecting the current category does not close the dialog;
        // clicking the option already checked does.
        QObject::connect(radio, &QRadioButton::clicked, content, [content, option] { ViewFrame::maybePop(content, option); });
        column->addWidget(radio);
    }
    QPushButton *create = button(QStringLiteral("+  Create Category"), QStringLiteral("chat-category-create"), false);
    // Keeps the plus sign of the visible label out of the name read aloud.
    create->setAccessibleName(QStringLiteral("Create Category"));
    QObject::connect(create, &QPushButton::clicked, content, [content] { ViewFrame::maybePop(content, ChatActions::createCategorySentinel()); });
    column->addWidget(create);
    const QVariant answer = co_await m_scope.guard(layer->showDialog(content, true));
    if (!answer.isValid())
        co_return;
    QString chosen = answer.toString();
    // The first dialog has closed by now; the name is asked for in a second one over the same
    // view. Cancelling it, or entering only spaces, leaves the category as it was.
    if (chosen == createCategorySentinel()) {
        const std::optional<QString> typed = co_await m_scope.guard(promptCategoryName(view));
        chosen = typed.value_or(QString()).trimmed();
        if (chosen.isEmpty())
            co_return;
    }
    // The uncategorized option is only a label: it is stored as no category at all.
    const bool uncategorized = chosen == ChatCategoryStore::uncategorized();
    const std::optional<QString> category = uncategorized ? std::nullopt : std::optional<QString>(chosen);
    if (contact) {
        // With a contact the category belongs to the contact, so the chat and the category list
        // are left alone.
        co_await m_stores.contacts.setContactCategory(NormalizedId(contact->id()), category);
        co_return;
    }
    // Both writes are the user's choice: the second runs even when the
    // actions have gone meanwhile, so it takes the store from here.
    ChatStore &chats = m_stores.chats;
    // The category goes into the list before the chat is given it. This covers options picked from
    // the list as well as new names; a name that normalizes to nothing is not added.
    if (!ChatThread::normalize(chosen).isEmpty())
        co_await m_stores.categories.addCategory(chosen);
    co_await chats.setCategory(NormalizedId(chat->id()), category);
}

// Takes the direction from the unread count at this moment, not from the count the sheet was
// opened with: 0 marks the chat unread, 1 or more marks it read.
QCoro::Task<void> ChatActions::toggleReadState(QString chatId)
{
    if (m_stores.unread.unreadForChat(NormalizedId(chatId)) < 1)
        co_await m_stores.unread.markChatUnread(NormalizedId(chatId));
    else
        co_await m_stores.unread.markChatRead(NormalizedId(chatId));
}
