#pragma once

// Placeholder until typing indicators flow: init() observes nothing.
class TypingIndicatorService
{
public:
    static TypingIndicatorService &instance()
    {
        static TypingIndicatorService service;
        return service;
    }
    void init() { }
};
