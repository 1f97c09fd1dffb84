#pragma once

class NavigatorKey;

// Placeholder until calls exist: keeps the navigator key it is given.
class CallService
{
public:
    CallService() = delete;
    static void init(NavigatorKey *key) { kept() = key; }
    static void detachForeground(NavigatorKey *key)
    {
        if (kept() == key)
            kept() = nullptr;
    }

private:
    static NavigatorKey *&kept()
    {
        static NavigatorKey *key = nullptr;
        return key;
    }
};
