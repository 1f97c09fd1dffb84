#pragma once

#include "models/contact.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

class QWidget;

// The dialogs of a contact's profile, each over the nearest modal layer of
// the view given. Each completes with what the user chose (nothing when
// dismissed) and writes nothing itself.
namespace ContactProfileDialogs {

// What a dialog returns for its special button, told apart from any text.
inline QString clearAliasResult() { return QStringLiteral("__oskel_clear_alias__"); }
inline QString newCategoryResult() { return QStringLiteral("__new_category__"); }

// "Edit Display Name": the field's text on "Save", clearAliasResult() on
// "Clear Alias".
QCoro::Task<std::optional<QString>> askLocalName(QWidget *view, ContactPtr contact);
// "Contact Category": "Uncategorized", a category, or newCategoryResult().
QCoro::Task<std::optional<QString>> askCategory(QWidget *view, ContactPtr contact, QStringList options);
// "New Category": the name as typed on "Save" (Enter does not submit).
QCoro::Task<std::optional<QString>> askNewCategory(QWidget *view);

// One of the user's groups in the group access dialog.
struct GroupEntry
{
    QString id;
    QString title;
    // The contact may exchange messages in it now.
    bool allowed = false;
};
// "Group access on this device": the chosen group's id.
QCoro::Task<std::optional<QString>> chooseGroup(QWidget *view, QList<GroupEntry> groups);

// "Confirm this device": true on "Numbers match".
QCoro::Task<bool> confirmDevice(QWidget *view, QString groupedSafetyNumber);

} // namespace ContactProfileDialogs
