#pragma once

#include "models/chat_message.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

// One link found in a chat: the message whose body holds it and the URL.
struct ChatSharedLink
{
    ChatMessagePtr message;
    QUrl uri;
};

// The tabs of the conversation's collection sheet; the order is the index.
enum class ChatCollectionTab { saved, media, files, links };

// What one chat has shared: links, media, files and saved messages, each
// newest first. Works on the list it is given and changes nothing.
class ChatSharedItems
{
public:
    ChatSharedItems() = delete;

    // The chat's messages (exact chat id, non-empty id), newest first; equal
    // times by id, descending.
    static QList<ChatMessagePtr> messagesForChat(const QList<ChatMessagePtr> &messages, const QString &chatId);
    static QList<ChatSharedLink> links(const QList<ChatMessagePtr> &messages, const QString &chatId);
    // The http and https links of a text, each once, in order of appearance.
    static QList<QUrl> extractLinks(const QString &text);
    static QList<ChatMessagePtr> media(const QList<ChatMessagePtr> &messages, const QString &chatId);
    static QList<ChatMessagePtr> files(const QList<ChatMessagePtr> &messages, const QString &chatId);
    static QList<ChatMessagePtr> saved(const QList<ChatMessagePtr> &messages, const QString &chatId,
                                       const QSet<QString> &starredIds);
    // An attachment whose media type is an image or a video.
    static bool isMedia(const ChatMessage &message);
    static QString title(const ChatMessage &message);
    static QString tabLabel(ChatCollectionTab tab);
};
