#pragma once

#include <QString>

// Secrets of chats.
class ChatCipher
{
public:
    ChatCipher() = default;
    ChatCipher(const ChatCipher &) = delete;
    ChatCipher &operator=(const ChatCipher &) = delete;

    // A new chat's shared secret: 32 random bytes as base64url without
    // padding (43 characters).
    QString generateSharedSecret() const;
};
