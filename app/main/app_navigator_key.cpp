/*
 * Keeps one key in a function-local static, built on first call.
 */
#include "main/app_navigator_key.h"

NavigatorKey &appNavigatorKey()
{
    static NavigatorKey key;
    return key;
}
