#include "main/app_context.h"

// Members in construction order: an object may take references to those above it.
struct AppContext::Objects
{
};

AppContext::AppContext(QObject *parent) : QObject(parent), d(std::make_unique<Objects>()) { }

AppContext::~AppContext() = default;
