#pragma once

#include <QObject>

#include <memory>

class AppLifecycle;
class IdentityStore;
class MessageEditService;
class OskelDataLifecycle;
class PendingDeepLinkStore;
class SecurityStore;

// The application's stores and services, owned in one place. The root builds
// one context at start-up and hands it to the bootstrap, the root view and
// the services; the devtool and the tests build a fresh one. Objects are
// built in the order in which the start-up initialises them and destroyed in
// reverse; each takes its collaborators through its constructor.
class AppContext : public QObject
{
    Q_OBJECT

public:
    explicit AppContext(QObject *parent = nullptr);
    ~AppContext() override;

    // Foundation.
    AppLifecycle &appLifecycle();
    OskelDataLifecycle &oskelDataLifecycle();
    IdentityStore &identityStore();
    SecurityStore &securityStore();
    PendingDeepLinkStore &pendingDeepLinkStore();

    // Services over the stores.
    MessageEditService &messageEditService();

private:
    struct Objects;
    std::unique_ptr<Objects> d;
};
