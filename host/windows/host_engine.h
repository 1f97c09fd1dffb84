#pragma once

#include "channel_value.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// What the program hands to the engine when it starts it.
struct EngineProject
{
    std::wstring folder = L"data";
    std::vector<std::string> entrypointArguments;
};

// The user-interface engine as the host program uses it: a view controller
// with its window, the top-level message hook, the method channels on its
// messenger (standard codec), the plug-ins and frame callbacks.
class HostEngine
{
public:
    using MethodHandler = std::function<MethodReply(const std::string &method, const ChannelValue &arguments)>;

    virtual ~HostEngine() = default;
    // Creates the view controller for a client size in physical pixels,
    // replacing an earlier one; true when it has an engine and a view.
    virtual bool CreateViewController(int width, int height, const EngineProject &project) = 0;
    virtual void DestroyViewController() = 0;
    virtual bool HasViewController() const = 0;
    virtual HWND ViewWindow() = 0;
    // Offers a top-level window message first; true with `result` set when
    // the engine answered it.
    virtual bool HandleTopLevelWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT *result) = 0;
    virtual void ReloadSystemFonts() = 0;
    virtual void RegisterPlugins() = 0;
    // Sets the channel's handler; an empty handler removes it.
    virtual void SetMethodCallHandler(const std::string &channel, MethodHandler handler) = 0;
    virtual void SetNextFrameCallback(std::function<void()> callback) = 0;
    virtual void ForceRedraw() = 0;
};
