#pragma once

#include <QString>

// Secrets of chats.
class ChatCipher
{
public:
    ChatCipher() = delete;

    // A new chat's shared secret: 32 random bytes as base64url without
    // padding (43 characters).
    static QString generateSharedSecret();
};
