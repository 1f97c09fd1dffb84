/*
 * Builds the details of one message as a single column: title, sender, a block for each time row,
 * then the notes and, after a failed send, an explanation and possibly a retry button. The rows,
 * the failure test and the explanation come from helper functions. Everything is read in the
 * constructor, so an open sheet does not follow later changes to the message. show() finds the
 * modal layer through the context widget's parents, hands the sheet to it and waits for it to
 * close.
 */
#include "widgets/message_details_sheet.h"

#include "core/messages/message_details_text.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The owner only supplies the font; the label starts without a parent and gets one when the layout
// takes it.
QLabel *text(QWidget *owner, const QString &value, double pixels, int weight, const QColor &color, const QString &key = {})
{
    auto *label = new QLabel(value);
    label->setWordWrap(true);
    label->setFont(settingsFont(owner, pixels, weight));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    if (!key.isEmpty())
        label->setObjectName(key);
    return label;
}

QString rowKey(const QString &label)
{
    // A label such as "Read at" would become message-details-read-at.
    return QStringLiteral("message-details-") + label.toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

} // namespace

MessageDetailsSheet::MessageDetailsSheet(const ChatMessage &message, QString senderLabel, bool isOutgoing, bool isGroup,
                                         std::function<void()> onRetry, QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("message-details-sheet"));
    const OskelThemeColors colors = OskelThemePalette::obsidianRose().colors();
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(6);
    column->addWidget(text(this, QStringLiteral("Message details"), 18, 700, colors.header, QStringLiteral("message-details-title")));
    column->addWidget(text(this, QStringLiteral("From ") + senderLabel, 13, 500, colors.textSoft, QStringLiteral("message-details-from")));
    column->addSpacing(6);
    for (const MessageDetailsRow &row : messageDetailsRows(message, isOutgoing, isGroup)) {
        auto *entry = new QWidget;
        entry->setObjectName(rowKey(row.label));
        auto *lines = new QVBoxLayout(entry);
        lines->setContentsMargins(0, 6, 0, 6);
        lines->setSpacing(2);
        lines->addWidget(text(this, row.label, 14, 600, colors.text));
        // A row with no time stays in the list as "Not confirmed" instead of being left out.
        lines->addWidget(text(this, row.time ? exactMessageTime(*row.time) : QStringLiteral("Not confirmed"), 13, 400,
                              colors.textSoft));
        column->addWidget(entry);
    }
    if (isOutgoing && isGroup)
        column->addWidget(text(this, QStringLiteral("Group receipts confirm at least one recipient, not every member."), 12, 400,
                               colors.textSoft, QStringLiteral("message-details-group-note")));
    if (messageDetailsShowsFailure(message)) {
        column->addSpacing(6);
        column->addWidget(text(this, messageFailureExplanation(message.lastSendError()), 14, 500, colors.danger,
                               QStringLiteral("message-details-failure")));
        // Without a callback the explanation still shows, but no button that would do nothing.
        if (onRetry) {
            auto *retry = new QPushButton(QStringLiteral("Retry"));
            retry->setObjectName(QStringLiteral("message-details-retry"));
            retry->setCursor(Qt::PointingHandCursor);
            QPixmap icon(18, 18);
            icon.fill(Qt::transparent);
            {
                // The painter must end before the pixmap is copied into the icon, hence the inner
                // block.
                QPainter painter(&icon);
                OskelIcons::paint(painter, QStringLiteral("refresh"), QRectF(0, 0, 18, 18), colors.buttonText);
            }
            retry->setIcon(QIcon(icon));
            retry->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 12px;"
                                                " padding: 8px 16px; font-weight: 700; }")
                                     .arg(colors.accent.name(), colors.buttonText.name()));
            // Clicking runs the callback only; the sheet is not closed from here. With this sheet
            // as context, the connection goes when the sheet does.
            connect(retry, &QPushButton::clicked, this, std::move(onRetry));
            column->addWidget(retry, 0, Qt::AlignLeft);
        }
    }
    column->addSpacing(8);
    column->addWidget(text(this,
                           QStringLiteral("Times use this device\u2019s time zone. A missing receipt does not prove the "
                                          "message was unread."),
                           12, 400, colors.textSoft, QStringLiteral("message-details-note")));
    column->addStretch(1);
}

QCoro::Task<QVariant> MessageDetailsSheet::show(QWidget *context, const ChatMessage &message, QString senderLabel,
                                                bool isOutgoing, bool isGroup, std::function<void()> onRetry)
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(context);
    // Outside a frame with a modal layer nothing is shown, and the caller gets an invalid value at
    // once.
    if (!layer)
        co_return QVariant();
    // The message reference is used only here, before the coroutine first suspends, so it need not
    // live as long as the sheet is open.
    auto *sheet = new MessageDetailsSheet(message, std::move(senderLabel), isOutgoing, isGroup, std::move(onRetry));
    co_return co_await layer->showSheet(sheet, true, kMaxHeightFactor);
}
