#pragma once

#include "core/async/task_scope.h"
#include "screens/contacts/contacts_screen_services.h"

#include <QCoro/QCoroTask>
#include <QMenu>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class ContactListModel;
class ContactListView;
class QLabel;
class QLineEdit;
class QHBoxLayout;
class QStackedWidget;
class QToolButton;

// The list of local contacts ("/contacts"): search, category filters and
// the category sheet, and per contact its chat, profile, local name,
// category, tone and removal. It owns no data: the rows are
// ContactListModel's over the contact store, the chips follow the store's
// categories. Its dialogs, picks and cards wait in its task scope, ended
// with it; each step after a wait checks the screen is still there.
class ContactsScreen : public QWidget
{
    Q_OBJECT

public:
    explicit ContactsScreen(ContactsScreenServices services, QWidget *parent = nullptr);
    ~ContactsScreen() override;

    static QString allCategory() { return QStringLiteral("All"); }

    QLineEdit *searchField() const { return m_search; }
    QString searchQuery() const { return m_query; }
    // The category filter as chosen ("All" after a fallback).
    QString selectedCategory() const { return m_selected; }
    void selectCategory(const QString &category);
    ContactListModel *model() const { return m_model; }
    ContactListView *list() const { return m_list; }
    // The options menu open now, or null.
    QMenu *openMenu() const { return m_menu; }

    // The actions; each completes when its dialogs and writes are done.
    QCoro::Task<void> createCategory();
    QCoro::Task<void> manageCategories();
    QCoro::Task<void> showRenameDialog(QString contactId);
    QCoro::Task<void> assignCategory(QString contactId);
    QCoro::Task<void> pickTone(QString contactId);
    QCoro::Task<void> clearTone(QString contactId);
    QCoro::Task<void> confirmDeleteContact(QString contactId);
    QCoro::Task<void> openThreadForContact(QString contactId);
    void openProfile(const QString &contactId);
    void openScan();
    void addContact();
    // The contact's options menu at `globalPos`.
    void showContactMenu(const QString &contactId, const QPoint &globalPos);

private:
    void build();
    QWidget *buildControls();
    QWidget *buildEmptyState();
    void handleSearchChanged(const QString &text);
    void refreshCategoryControls();
    void refreshBody();
    void applyFilter();
    void openCard(std::function<QWidget *()> builder, int width, const QString &name);
    void start(QCoro::Task<void> task, const QString &event);

    const ContactsScreenServices m_services;
    QString m_query;
    QString m_selected = allCategory();
    QStringList m_options;

    ContactListModel *m_model = nullptr;
    ContactListView *m_list = nullptr;
    QLineEdit *m_search = nullptr;
    QToolButton *m_clearSearch = nullptr;
    QWidget *m_chips = nullptr;
    QHBoxLayout *m_chipRow = nullptr;
    QStackedWidget *m_body = nullptr;
    QLabel *m_noMatch = nullptr;
    QWidget *m_empty = nullptr;
    QPointer<QMenu> m_menu;
    int m_categoriesListener = 0;
    // Last: cancelled first when the screen goes.
    TaskScope m_scope{QStringLiteral("Contacts")};
};
