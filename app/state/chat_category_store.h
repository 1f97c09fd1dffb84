#pragma once

#include "core/value_notifier.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>
#include <memory>

class Preferences;

// The names of the chat categories the chat list offers (a chat's own
// category is part of its record). Names are trimmed, never blank, never
// "Uncategorized" and never repeated; the list keeps the order given.
// Loads and writes run one at a time on the store's write queue; a stored
// value of the wrong type is set aside (SetAside) and counts as not stored.
class ChatCategoryStore
{
public:
    explicit ChatCategoryStore(Preferences &prefs);
    ~ChatCategoryStore();
    ChatCategoryStore(const ChatCategoryStore &) = delete;
    ChatCategoryStore &operator=(const ChatCategoryStore &) = delete;

    static QString listKey() { return QStringLiteral("am_chat_categories_v1"); }
    // Set once the user has edited the list.
    static QString customizedKey() { return QStringLiteral("am_chat_categories_customized_v1"); }
    static QString uncategorized() { return QStringLiteral("Uncategorized"); }

    ValueNotifier<QStringList> &categoriesNotifier();
    QStringList categories() const;

    // Loads the stored list, dropping the names earlier versions stored
    // without the user choosing them, and writes back a list it cleaned.
    // Writes nothing that is already stored as it would write it.
    QCoro::Task<void> init();
    // The trimmed name; blank and "Uncategorized" give the empty text.
    static QString normalize(const QString &name);
    QCoro::Task<void> addCategory(QString name);
    QCoro::Task<void> removeCategory(QString name);
    // Cleans and publishes the list, writes it and marks it customised.
    QCoro::Task<void> setCategories(QStringList names);

    // The state, shared with the work queued on the store (defined with it).
    struct State;

private:
    std::shared_ptr<State> d;
};
