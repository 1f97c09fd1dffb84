#include "support/test_context.h"

#include "main/app_context.h"
#include "support/test_support.h"

#include <memory>

namespace TestSupport {

namespace {

std::unique_ptr<AppContext> &current()
{
    static std::unique_ptr<AppContext> context;
    return context;
}

} // namespace

AppContext &context()
{
    if (!current())
        current() = std::make_unique<AppContext>();
    return *current();
}

AppContext &resetContext()
{
    if (current()) {
        drainEvents();
        current().reset();
    }
    return context();
}

} // namespace TestSupport
