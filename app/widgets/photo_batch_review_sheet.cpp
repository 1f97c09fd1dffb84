/*
 * Lets the user caption, reorder and drop a batch of photos, then passes them one at a time to a
 * send callback. m_remaining holds the photos still to be added, in order, while m_cards and
 * m_captions hold their widgets by photo id and shrink along with it. Edits and the send pass
 * change this state and then call rebuild(), which derives texts, card order and enabled states
 * from it. While send() runs, edits are refused and cancelling means stopping before the next
 * photo. close() takes effect once, and show() turns its result into an optional count.
 */
#include "widgets/photo_batch_review_sheet.h"

#include "core/async/async.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "platform/app_lifecycle.h"
#include "widgets/caption_field.h"
#include "widgets/photo_caption_sheet.h"
#include "widgets/settings_sections.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

const QString kTag = QStringLiteral("PhotoBatchReview");

// Draws on a 20 x 20 grid. A kind other than "up", "down" or "close" gives the filled send arrow.
QIcon arrowIcon(const QString &kind, const QColor &color)
{
    QPixmap pixmap(20, 20);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (kind == QLatin1String("up")) {
        painter.drawLine(QPointF(10, 16), QPointF(10, 4));
        painter.drawPolyline(QPolygonF{QPointF(5, 9), QPointF(10, 4), QPointF(15, 9)});
    } else if (kind == QLatin1String("down")) {
        painter.drawLine(QPointF(10, 4), QPointF(10, 16));
        painter.drawPolyline(QPolygonF{QPointF(5, 11), QPointF(10, 16), QPointF(15, 11)});
    } else if (kind == QLatin1String("close")) {
        painter.drawLine(QPointF(5, 5), QPointF(15, 15));
        painter.drawLine(QPointF(15, 5), QPointF(5, 15));
    } else {
        QPolygonF arrow{QPointF(3, 3), QPointF(17, 10), QPointF(3, 17), QPointF(5, 10)};
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPolygon(arrow);
    }
    return QIcon(pixmap);
}

QToolButton *iconButton(const QString &key, const QString &tooltip, const QString &icon)
{
    auto *button = new QToolButton;
    button->setObjectName(key);
    button->setToolTip(tooltip);
    button->setAccessibleName(tooltip);
    button->setAutoRaise(true);
    // The colour is taken from the palette now and baked into the pixmap, so the icon does not
    // follow a later palette change.
    button->setIcon(arrowIcon(icon, button->palette().color(QPalette::ButtonText)));
    button->setIconSize(QSize(20, 20));
    button->setFixedSize(36, 36);
    return button;
}

} // namespace

PhotoBatchReviewSheet::PhotoBatchReviewSheet(QList<PhotoBatchReviewItem> items, SendFunction onSend, QWidget *footer,
                                             AppLifecycle *lifecycle, QWidget *parent)
    : QWidget(parent)
    , m_remaining(std::move(items))
    , m_onSend(std::move(onSend))
    , m_lifecycle(lifecycle)
{
    setObjectName(QStringLiteral("photo-batch-review-sheet"));
    auto *column = new QVBoxLayout(this);
    // The desktop has no on-screen keyboard: 12 px above the bottom edge.
    column->setContentsMargins(16, 16, 16, 12);
    column->setSpacing(8);
    m_title = new QLabel;
    m_title->setObjectName(QStringLiteral("photo-batch-title"));
    m_title->setFont(settingsFont(this, 18, 700));
    m_summary = new QLabel;
    m_summary->setObjectName(QStringLiteral("photo-batch-summary"));
    m_summary->setWordWrap(true);
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("photo-batch-progress"));
    // An empty range makes the bar a busy indicator without a percentage.
    m_progress->setRange(0, 0);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(4);
    auto *scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_list = new QWidget;
    m_listLayout = new QVBoxLayout(m_list);
    m_listLayout->setContentsMargins(0, 0, 0, 0);
    m_listLayout->setSpacing(10);
    // The stretch stays last and pushes the cards to the top; rebuild() inserts cards in front of
    // it by index.
    m_listLayout->addStretch(1);
    scroll->setWidget(m_list);
    column->addWidget(m_title);
    column->addWidget(m_summary);
    column->addWidget(m_progress);
    column->addWidget(scroll, 1);
    // Adding the footer to the layout makes it a child of the sheet, which then owns it.
    if (footer)
        column->addWidget(footer);
    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancel = new QPushButton;
    m_cancel->setObjectName(QStringLiteral("photo-batch-cancel-or-stop"));
    // A pill like the send button beside it, outlined in the theme's colours.
    m_cancel->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; border: 1px solid %2; border-radius: 16px; min-height: 18px;"
                                           " padding: 8px 16px; font-weight: 600; }"
                                           " QPushButton:disabled { color: %3; }")
                                .arg(settingsTheme(this).text.name(), settingsTheme(this).border.name(), settingsTheme(this).textSoft.name()));
    m_send = new QPushButton;
    m_send->setObjectName(QStringLiteral("send-photo-batch"));
    m_send->setIcon(arrowIcon(QStringLiteral("send"), Qt::white));
    m_send->setStyleSheet(QStringLiteral("QPushButton { background: #8e3b5f; color: white; border: none; border-radius: 16px; min-height: 18px;"
                                         " padding: 8px 16px; font-weight: 700; }"
                                         " QPushButton:disabled { background: #c9a9b7; }"));
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_send);
    column->addLayout(buttons);
    connect(m_cancel, &QPushButton::clicked, this, &PhotoBatchReviewSheet::cancelOrStop);
    connect(m_send, &QPushButton::clicked, this, [this] { m_scope.start(send(), QStringLiteral("send")); });

    // The caption editors must exist before the cards, because card() looks its editor up by photo
    // id and places it.
    for (const PhotoBatchReviewItem &photo : std::as_const(m_remaining)) {
        auto *caption = new CaptionField(1, 3);
        caption->setObjectName(QStringLiteral("photo-caption-") + photo.id);
        m_captions.insert(photo.id, caption);
    }
    for (int i = 0; i < m_remaining.size(); ++i)
        m_cards.insert(m_remaining.at(i).id, card(i, m_remaining.at(i)));
    if (m_lifecycle)
        connect(m_lifecycle, &AppLifecycle::stateChanged, this, &PhotoBatchReviewSheet::onLifecycle);
    rebuild();
}

PhotoBatchReviewSheet::~PhotoBatchReviewSheet()
{
    // A pass still waiting on onSend ends when it resumes.
    m_closed = true;
}

// Takes 82 percent of the window less 32 px, kept within 160 to 900. A 1000 px window gives 820 -
// 32 = 788; a 200 px one would give 132 and is raised to 160.
int PhotoBatchReviewSheet::sheetHeight(int windowHeight)
{
    return std::clamp(int(0.82 * windowHeight) - 32, 160, 900);
}

QString PhotoBatchReviewSheet::titleText() const
{
    return QStringLiteral("Review photos (%1)").arg(m_remaining.size());
}

QString PhotoBatchReviewSheet::summaryText() const
{
    const qsizetype n = m_remaining.size();
    if (!m_failedIds.isEmpty())
        return QStringLiteral("%1 added to the chat. %2 could not be prepared. Retry below, or cancel these remaining "
                              "photos. Your originals are unchanged.")
            .arg(m_addedCount)
            .arg(n);
    // The flag stays set after the pass and is cleared by the next send(), so this text remains
    // while the user decides what to do with the rest.
    if (m_stopRequested)
        return QStringLiteral("%1 added to the chat. These %2 photos have not been added. Photos already in the chat keep "
                              "their own send status.")
            .arg(m_addedCount)
            .arg(n);
    return QStringLiteral("Add a caption to each photo. They will appear in this order.");
}

// One button has three states: cancel when idle, stop during a pass, and a waiting text once
// stopping was asked for.
QString PhotoBatchReviewSheet::cancelOrStopText() const
{
    if (!m_sending)
        return QStringLiteral("Cancel");
    return m_stopRequested ? QStringLiteral("Stopping\u2026") : QStringLiteral("Stop adding photos");
}

QString PhotoBatchReviewSheet::sendButtonText() const
{
    if (m_sending)
        return QStringLiteral("Adding photos\u2026");
    // Counts everything left and not just the failures, because send() goes through all of
    // m_remaining. One failed photo and two not yet tried give "Retry 3".
    const qsizetype n = m_remaining.size();
    if (!m_failedIds.isEmpty())
        return QStringLiteral("Retry %1").arg(n);
    return QStringLiteral("Send %1 %2").arg(n).arg(n == 1 ? QStringLiteral("photo") : QStringLiteral("photos"));
}

// Builds the widgets of one photo. Their object names end in the photo id, and rebuild() finds
// them by those names, so the prefixes must match there. The file name, enabled states and failure
// line are left for rebuild() to fill in.
QWidget *PhotoBatchReviewSheet::card(int, const PhotoBatchReviewItem &photo)
{
    auto *card = new QFrame;
    card->setObjectName(QStringLiteral("photo-review-") + photo.id);
    card->setFrameShape(QFrame::StyledPanel);
    auto *column = new QVBoxLayout(card);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(6);
    column->addWidget(new PhotoPreviewLabel(photo.thumbnailBytes, 140, 56));
    auto *row = new QHBoxLayout;
    auto *name = new QLabel;
    name->setObjectName(QStringLiteral("photo-name-") + photo.id);
    name->setWordWrap(true);
    // Limits a long file name to two lines of text.
    name->setMaximumHeight(2 * name->fontMetrics().lineSpacing() + 2);
    row->addWidget(name, 1);
    // The handlers below outlive the `photo` reference, so they capture a copy of the id.
    const QString id = photo.id;
    auto *up = iconButton(QStringLiteral("photo-up-") + id, QStringLiteral("Move earlier"), QStringLiteral("up"));
    auto *down = iconButton(QStringLiteral("photo-down-") + id, QStringLiteral("Move later"), QStringLiteral("down"));
    auto *remove = iconButton(QStringLiteral("photo-remove-") + id, QStringLiteral("Remove photo"), QStringLiteral("close"));
    // The position is looked up at each click, since moves and removals shift it. The -1 for an
    // unknown id is turned away by move().
    auto indexOf = [this, id] {
        for (int i = 0; i < m_remaining.size(); ++i) {
            if (m_remaining.at(i).id == id)
                return i;
        }
        return -1;
    };
    connect(up, &QToolButton::clicked, this, [this, indexOf] { move(indexOf(), -1); });
    connect(down, &QToolButton::clicked, this, [this, indexOf] { move(indexOf(), 1); });
    connect(remove, &QToolButton::clicked, this, [this, id] { this->remove(id); });
    row->addWidget(up);
    row->addWidget(down);
    row->addWidget(remove);
    column->addLayout(row);
    auto *failure = new QLabel(QStringLiteral("This photo was not added. Try again or remove it."));
    failure->setObjectName(QStringLiteral("photo-failed-") + id);
    failure->setWordWrap(true);
    failure->setStyleSheet(QStringLiteral("color: #b3261e;"));
    column->addWidget(failure);
    column->addWidget(m_captions.value(id));
    return card;
}

// Applies the whole state to the widgets. All cards leave the layout first, so that inserting at
// index i puts them in the order of m_remaining, ahead of the stretch. Cards are reused, which
// keeps the text typed into their captions.
void PhotoBatchReviewSheet::rebuild()
{
    m_title->setText(titleText());
    m_summary->setText(summaryText());
    m_progress->setVisible(m_sending);
    // Cards in the current order; a card that moves keeps its caption editor.
    for (QWidget *card : std::as_const(m_cards))
        m_listLayout->removeWidget(card);
    for (int i = 0; i < m_remaining.size(); ++i) {
        const QString &id = m_remaining.at(i).id;
        QWidget *card = m_cards.value(id);
        m_listLayout->insertWidget(i, card);
        card->findChild<QLabel *>(QStringLiteral("photo-name-") + id)
            ->setText(QStringLiteral("%1. %2").arg(i + 1).arg(m_remaining.at(i).fileName));
        // The ends of the list cannot move outwards: of three photos, the first has no "up" and
        // the third, where 2 + 1 < 3 fails, has no "down".
        card->findChild<QToolButton *>(QStringLiteral("photo-up-") + id)->setEnabled(!m_sending && i > 0);
        card->findChild<QToolButton *>(QStringLiteral("photo-down-") + id)->setEnabled(!m_sending && i + 1 < m_remaining.size());
        card->findChild<QToolButton *>(QStringLiteral("photo-remove-") + id)->setEnabled(!m_sending);
        card->findChild<QLabel *>(QStringLiteral("photo-failed-") + id)->setVisible(m_failedIds.contains(id));
        m_captions.value(id)->setEnabled(!m_sending);
        card->show();
    }
    m_cancel->setText(cancelOrStopText());
    // After a stop request the button stays disabled until the pass has ended.
    m_cancel->setEnabled(!(m_sending && m_stopRequested));
    m_send->setText(sendButtonText());
    m_send->setEnabled(!m_sending);
    Q_EMIT changed();
}

// Runs one pass over the remaining photos. A failure does not end it: with A, B and C where B
// fails, A and C are added, m_addedCount grows by 2, B stays with its failure line, and the sheet
// remains open offering "Retry 1". A later pass then sends only B.
QCoro::Task<void> PhotoBatchReviewSheet::send()
{
    if (m_sending || m_backgrounded || m_closed)
        co_return;
    // Qt hands focus to another widget when the focused one is disabled, so focus is dropped
    // before rebuild() disables the editors.
    if (QWidget *focused = focusWidget())
        focused->clearFocus();
    m_sending = true;
    m_stopRequested = false;
    rebuild();
    // The sheet can be destroyed while the pass waits, so `self` is tested before a member is read
    // after each wait.
    QPointer<PhotoBatchReviewSheet> self(this);
    // The loop removes photos from m_remaining as it goes, so it walks a copy. The callback is
    // copied as well, to keep it alive in the coroutine while it is awaited.
    const QList<PhotoBatchReviewItem> snapshot = m_remaining;
    const SendFunction onSend = m_onSend;
    for (const PhotoBatchReviewItem &photo : snapshot) {
        // Stopping and going to the background take effect here, between photos; the one already
        // handed over is allowed to finish.
        if (!self || m_closed || m_backgrounded || m_stopRequested)
            break;
        CaptionField *field = m_captions.value(photo.id);
        const QString caption = field ? field->trimmedText() : QString();
        bool added = true;
        try {
            co_await onSend(photo, caption);
        } catch (...) {
            added = false;
        }
        if (!self || m_closed)
            co_return;
        if (added) {
            // Added photos leave the list at once, so a retry cannot send them a second time.
            m_remaining.removeIf([&](const PhotoBatchReviewItem &item) { return item.id == photo.id; });
            m_failedIds.remove(photo.id);
            ++m_addedCount;
            if (QWidget *card = m_cards.take(photo.id)) {
                m_listLayout->removeWidget(card);
                // The editor is a child of the card and is deleted with it, so its entry must go
                // at the same moment.
                m_captions.remove(photo.id);
                card->deleteLater();
            }
        } else {
            m_failedIds.insert(photo.id);
        }
        rebuild();
    }
    // Breaking out of the loop leads here too, possibly because the sheet is gone, so the check is
    // repeated.
    if (!self || m_closed)
        co_return;
    m_sending = false;
    rebuild();
    // Closes when nothing is left or when onLifecycle() left the closing to this pass. Otherwise
    // the sheet stays open with the failed or unsent photos.
    if (m_remaining.isEmpty() || m_backgrounded)
        close(m_addedCount);
}

void PhotoBatchReviewSheet::move(int index, int step)
{
    if (m_sending || index < 0 || index >= m_remaining.size())
        return;
    // A step off either end is ignored, so the list never wraps around.
    const int target = index + step;
    if (target < 0 || target >= m_remaining.size())
        return;
    m_remaining.move(index, target);
    rebuild();
}

void PhotoBatchReviewSheet::remove(const QString &id)
{
    if (m_sending)
        return;
    m_remaining.removeIf([&](const PhotoBatchReviewItem &item) { return item.id == id; });
    m_failedIds.remove(id);
    if (QWidget *card = m_cards.take(id)) {
        m_listLayout->removeWidget(card);
        m_captions.remove(id);
        // The call comes from a button inside this card, whose click is still being handled, so
        // deletion has to wait for the event loop.
        card->deleteLater();
    }
    rebuild();
    // Removing the last photo ends the review, still reporting those added by earlier passes.
    if (m_remaining.isEmpty())
        close(m_addedCount);
}

// When idle, closes with the number added so far: 2 after a pass that added two and failed one, 0
// if nothing was sent. During a pass it only sets a flag, which send() reads before the next
// photo.
void PhotoBatchReviewSheet::cancelOrStop()
{
    if (!m_sending) {
        close(m_addedCount);
        return;
    }
    if (m_stopRequested)
        return;
    m_stopRequested = true;
    rebuild();
}

// Closes with an invalid value, which show() reports as no result, whereas the cancel button gives
// a count. It does nothing during a pass.
void PhotoBatchReviewSheet::back()
{
    if (!m_sending)
        close(QVariant());
}

void PhotoBatchReviewSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape) {
        back();
        // Escape is consumed even during a pass, so it does not travel on to a parent widget.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PhotoBatchReviewSheet::onLifecycle(AppLifecycleState state)
{
    if (state != AppLifecycleState::Paused && state != AppLifecycleState::Detached)
        return;
    // Never reset, so no new pass can start afterwards.
    m_backgrounded = true;
    // During a pass the pass stops before the next photo and then closes.
    if (!m_sending)
        close(QVariant());
}

void PhotoBatchReviewSheet::close(QVariant result)
{
    if (m_closed)
        return;
    // Set before the signal and the layer call, so that a handler leading back here finds the
    // sheet already closed and returns.
    m_closed = true;
    m_result = result;
    // Later lifecycle changes no longer concern a closed sheet.
    if (m_lifecycle)
        disconnect(m_lifecycle, nullptr, this, nullptr);
    Q_EMIT closed(result);
    // The layer closes this sheet wherever it stands, under another layer or on top.
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        layer->close(this, result);
}

// Opens the sheet on the modal layer nearest to `context` and waits for its result. A count, which
// may be 0, means the sheet was closed with one; std::nullopt means it was left by back, by the
// app going to the background while idle, or never opened.
QCoro::Task<std::optional<int>> PhotoBatchReviewSheet::show(QWidget *context, QList<PhotoBatchReviewItem> items,
                                                            SendFunction onSend, QWidget *footer, AppLifecycle *lifecycle)
{
    ModalLayer *layer = ViewFrame::nearestModalLayer(context);
    if (!layer) {
        // Ownership of the footer passes to this function; with no sheet to take it over, it is
        // deleted here.
        delete footer;
        co_return std::nullopt;
    }
    auto *sheet = new PhotoBatchReviewSheet(std::move(items), std::move(onSend), footer, lifecycle);
    sheet->setMinimumHeight(sheetHeight(layer->height()));
    ModalLayer::Options options;
    options.kind = ModalLayer::Kind::Sheet;
    options.maxWidth = 720;
    options.maxHeightFactor = 0.9;
    options.dismissible = false;
    options.scrollable = false;
    options.boxKey = QStringLiteral("photo-batch-review-box");
    const QVariant result = co_await layer->open(sheet, options);
    // The test comes first because toInt() would turn an invalid value into 0, the same as a real
    // count of none.
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toInt();
}
