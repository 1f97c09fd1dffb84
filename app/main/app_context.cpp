#include "main/app_context.h"

// Members in construction order: an object may take references to those above it.
struct AppContext::Objects
{
    // Foundation: identity, app lock, deep links.

    // Chats, contacts, unread counts, switches, drafts and starred messages.

    // The message store.

    // Services over the stores: refresh, deletion, edits.

    // Placeholders of subsystems not built yet.
};

AppContext::AppContext(QObject *parent) : QObject(parent), d(std::make_unique<Objects>()) { }

AppContext::~AppContext() = default;
