#pragma once

#include "models/contact.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class ContactsStore;
class QWidget;

// The contacts screen's dialogs and its category sheet, each over the
// nearest modal layer of the view given. Each completes with what the user
// chose (nothing when dismissed); none writes to a store itself, except the
// sheet's "Delete", which it hands to its caller and stays open.
namespace ContactDialogs {

// What a dialog returns for its special button, told apart from any text.
inline QString clearAliasResult() { return QStringLiteral("__oskel_clear_contact_alias__"); }
inline QString createCategoryResult() { return QStringLiteral("__oskel_create_contact_category__"); }

// A name for a category: the text as typed (Enter or "Save"), nothing on
// "Cancel".
QCoro::Task<std::optional<QString>> promptCategoryName(QWidget *view, QString title = QStringLiteral("New Category"),
                                                       QString initialValue = QString());

// "Edit Display Name": the saved text, or clearAliasResult() for "Clear Alias".
QCoro::Task<std::optional<QString>> askLocalName(QWidget *view, ContactPtr contact);

// "Category for <name>": the chosen option ("Uncategorized" or a category),
// or createCategoryResult().
QCoro::Task<std::optional<QString>> askCategory(QWidget *view, ContactPtr contact, QStringList options);

// "Delete Contact": true when "Delete" was chosen.
QCoro::Task<bool> confirmRemove(QWidget *view, ContactPtr contact);

// "Manage Categories", redrawn with the store's category list. "Create
// Category" and a row's "Rename" close it with what was chosen; a row's
// "Delete" runs `onDelete` and leaves it open.
struct ManageChoice
{
    enum class Kind { Create, Rename } kind = Kind::Create;
    QString category;
};
QCoro::Task<std::optional<ManageChoice>> manageCategories(QWidget *view, ContactsStore &contacts,
                                                          std::function<void(QString)> onDelete);

} // namespace ContactDialogs
