#pragma once

#include "widgets/chat_message_collection_controller.h"

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

class MessageStore;
struct MessageKey;
class QLabel;
class QListView;
class QPushButton;
class QStackedWidget;
class QTabBar;
class CollectionRowsModel;

// The sheet "In this conversation": the chat's saved messages, photos and
// videos, files and voice notes, and links, each newest first. The tabs'
// rows follow the message store message by message (a message inserted,
// changed or removed touches its own rows only; the chat's reset reads the
// chat again). Rows and tiles are painted only as they scroll into view,
// and a tile loads its preview once, when first painted.
class ChatMessageCollectionSheet : public QWidget
{
    Q_OBJECT

public:
    using PreviewLoader = std::function<QCoro::Task<std::optional<QByteArray>>(ChatMessagePtr)>;
    using DetailFunction = std::function<QString(const ChatMessage &)>;

    static constexpr double kHeightFactor = 0.76;

    ChatMessageCollectionSheet(QString chatId, MessageStore &messages,
                               ChatCollectionStarredSource &starred, ChatCollectionTab initialTab,
                               std::function<void(ChatMessagePtr)> onJump, std::function<void(ChatMessagePtr)> onOpenAttachment,
                               PreviewLoader loadPreviewBytes, DetailFunction detailFor, QWidget *parent = nullptr);
    ~ChatMessageCollectionSheet() override;

    ChatMessageCollectionController &controller() { return *m_controller; }
    void setChatId(QString chatId);
    int currentTab() const;
    void setCurrentTab(ChatCollectionTab tab);
    QListView *listFor(ChatCollectionTab tab) const;
    // The status shown on a tab instead of its list ("" while the list shows).
    QString statusText(ChatCollectionTab tab) const;
    // Preview loads started so far (one per tile identity).
    int previewLoadsStarted() const { return m_loadsStarted; }
    // The identity of a tile's preview: id, path, MIME type and removed flag.
    static QString previewIdentity(const ChatMessage &message);

    // Opens the sheet over the frame holding `context`, 76 % of the window high.
    static QCoro::Task<void> show(QWidget *context, ChatMessageCollectionSheet *sheet);

    struct Preview
    {
        bool loaded = false;
        QImage image; // null: placeholder or broken
        bool broken = false;
    };
    // The tile's preview; starts its load the first time it is asked for.
    const Preview &previewFor(const ChatMessagePtr &message);

public:
    // The height it is given when shown, not that of its content.
    bool hasHeightForWidth() const override { return false; }
    QSize sizeHint() const override { return QSize(QWidget::sizeHint().width(), std::max(minimumHeight(), QWidget::sizeHint().height())); }

protected:
    void showEvent(QShowEvent *event) override;

private:
    // Every tab's rows read again from the chat's messages.
    void rebuild();
    void onMessage(const MessageKey &key);
    // The saved tab again when the starred set or its state changed.
    void onControllerChanged();
    void updateStatus();
    void closeSheet();
    QCoro::Task<void> loadPreview(QString identity, ChatMessagePtr message);

    MessageStore &m_store;
    std::unique_ptr<ChatMessageCollectionController> m_controller;
    // The saved tab's inputs as last shown.
    std::optional<QSet<QString>> m_savedShown;
    QSet<QString> m_removingShown;
    bool m_failedShown = false;
    PreviewLoader m_loadPreview;
    DetailFunction m_detailFor;
    QTabBar *m_tabs;
    QStackedWidget *m_pages;
    struct Page
    {
        QStackedWidget *stack = nullptr;
        QListView *list = nullptr;
        CollectionRowsModel *model = nullptr;
        QLabel *status = nullptr;
        QWidget *glyph = nullptr;
        QPushButton *retry = nullptr;
    };
    Page m_page[4];
    QHash<QString, Preview> m_previews;
    int m_loadsStarted = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskScope m_scope{QStringLiteral("ChatCollection")};
};
