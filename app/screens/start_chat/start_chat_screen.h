#pragma once

#include "core/async/task_scope.h"
#include "screens/conversation/thread_screen_params.h"

#include <QCoro/QCoroTask>
#include <functional>
#include <QPointer>
#include <QStringList>
#include <QWidget>

class ChatCategoryStore;
class ChatStore;
class IdentityStore;
class QLabel;
class QLineEdit;
class QComboBox;
class QAbstractButton;
class SettingsTile;
class QPushButton;
class QVBoxLayout;

// The values the start screen derives from what the user entered.
namespace StartChat {

QString defaultTitle();
// The trimmed title, or the default group name when that is empty.
QString resolvedTitle(const QString &title);
bool usingDefaultTitle(const QString &title);
// The trimmed choice while categories are used and it is not empty, else "No category".
QString resolvedCategoryLabel(bool useCategory, const QString &chosenCategory);
// The trimmed choice when it is one of `categories`, else their first, else "".
QString shownCategory(const QString &chosenCategory, const QStringList &categories);
// The explanation under "Category (optional)".
QString categoryBody(const QString &category);

} // namespace StartChat

// What the start-chat screen works with: the identity (its display name
// gate), the categories and the chat store.
struct StartChatServices
{
    IdentityStore &identity;
    ChatCategoryStore &categories;
    ChatStore &chats;
    // Builds the conversation screen the new chat opens in.
    std::function<QWidget *(const ThreadScreenParams &)> openThread;
};

// Creates a group chat with an optional title and category and opens its
// conversation. Without a chosen display name it draws nothing and sends
// the window back to "/".
class StartChatScreen : public QWidget
{
    Q_OBJECT

public:
    explicit StartChatScreen(StartChatServices services, QWidget *parent = nullptr);
    ~StartChatScreen() override;

    bool useCategory() const { return m_useCategory; }
    QString chosenCategory() const { return m_chosenCategory; }
    bool isCreating() const { return m_creating; }
    QLineEdit *titleField() const { return m_title; }

    void setUseCategory(bool on);
    void chooseCategory(const QString &category);
    // The main button's work; a second press while it runs does nothing.
    QCoro::Task<void> create();
    // "Manage Categories": completes when the dialog has closed.
    QCoro::Task<void> showManageCategoriesDialog();

private:
    void build();
    void refresh();
    void refreshCategoryChoice();

    const StartChatServices m_services;
    bool m_useCategory = false;
    QString m_chosenCategory;
    bool m_creating = false;
    int m_categoriesListener = 0;

    QLineEdit *m_title = nullptr;
    QWidget *m_introPills = nullptr;
    QLabel *m_categoryBody = nullptr;
    QAbstractButton *m_switch = nullptr;
    SettingsTile *m_switchRow = nullptr;
    QComboBox *m_categories = nullptr;
    QLabel *m_noCategories = nullptr;
    QPushButton *m_manage = nullptr;
    QPushButton *m_open = nullptr;
    QLabel *m_summaryTitle = nullptr;
    QLabel *m_summaryText = nullptr;
    QWidget *m_summaryPills = nullptr;
    // Last: cancelled first when the screen goes.
    TaskScope m_scope{QStringLiteral("StartChat")};
};
