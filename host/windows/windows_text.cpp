/*
 * Turns the command line Windows gives a process into UTF-8 strings: it is split into arguments,
 * the program name is skipped and each remaining argument is converted on its own.
 */
#include "windows_text.h"

#include <windows.h>
#include <shellapi.h>

namespace WindowsText {

std::string Utf8FromWide(const wchar_t *text)
{
    if (!text)
        return std::string();
    const int length = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::string();
    std::string out(std::size_t(length), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(), length, nullptr, nullptr) <= 0)
        return std::string();
    // The -1 length counts the terminating null too, so "abc" gives 4 and is cut back to 3.
    out.resize(std::size_t(length) - 1);
    return out;
}

std::vector<std::string> CommandLineArgumentsUtf8(const wchar_t *commandLine)
{
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t **split = CommandLineToArgvW(commandLine, &count);
    if (!split)
        return arguments;
    // An argument that cannot be converted stays as an empty string, so later ones keep their
    // positions.
    for (int i = 1; i < count; ++i)
        arguments.push_back(Utf8FromWide(split[i]));
    LocalFree(split);
    return arguments;
}

std::vector<std::string> CommandLineArgumentsUtf8()
{
    return CommandLineArgumentsUtf8(GetCommandLineW());
}

} // namespace WindowsText
