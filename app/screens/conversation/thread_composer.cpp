/*
 * Runs the message composer of a conversation: the text field with its buttons, the rows above it
 * for a failed draft, an edit or a reply, and the rows that replace it while a voice note is
 * recorded or waits to be sent. Changes of the field pass through observeChange and
 * composerChanged, which count a revision, report typing and save the draft. Sending, saving and
 * restoring are coroutines started in the screen's task scope; they note the chat and revision at
 * their start and check them again before touching the composer. What is visible or enabled is
 * worked out in refreshState from the fields of Private, so code that changes those fields calls
 * it afterwards.
 */
#include "screens/conversation/thread_composer.h"

#include "core/async/task_scope.h"
#include "core/async/clock.h"
#include "core/errors.h"
#include "core/messages/composer_text.h"
#include "core/ui/duration_text.h"
#include "core/messages/message_edit_service.h"
#include "core/messages/message_preview.h"
#include "core/oskel/outbox_service.h"
#include "core/oskel/typing_indicator_service.h"
#include "core/ui/oskel_theme_palette.h"
#include "screens/conversation/history_controller.h"
#include "screens/conversation/thread_screen.h"
#include "screens/conversation/thread_voice_recorder.h"
#include "state/chat_draft_store.h"
#include "state/message_store.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

// This text and the next promise that the user's words are still in the field. That holds because
// runSend empties the field or ends the edit only after the save has succeeded, an order any
// change there has to keep.
const QString ThreadComposer::kEditNotSaved = QStringLiteral("Your edit could not be saved. Your changes are still here.");
const QString ThreadComposer::kMessageNotSaved = QStringLiteral("Message could not be saved. Your draft is still here.");
const QString ThreadComposer::kMessageNotSent = QStringLiteral("Message could not be sent. Please try again.");
const QString ThreadComposer::kDraftKept = QStringLiteral("Your current draft was kept.");
const QString ThreadComposer::kCopyCanceledText = QStringLiteral("Copy canceled text");
const QString ThreadComposer::kDraftNotSaved = QStringLiteral("Draft could not be saved on this device.");

namespace {

// Writes the alpha first, as #AARRGGBB, which is the order Qt style sheets read. A colour at alpha
// 0.4 begins with #66, since 0.4 * 255 = 102 = 0x66; plain name() would drop the alpha and make it
// opaque.
QString css(const QColor &c)
{
    return c.name(QColor::HexArgb);
}

// The row's own glyphs; the rest come from the shared line icons.
void paintGlyph(QPainter &p, const QString &name, const QRectF &r, const QColor &color)
{
    // Glyphs are drawn on a grid of 24 by 24 units, and s is the size of one unit. For the 40 px
    // square at (4, 4) that glyph() passes, s is 1.67, so at(12, 17) lands on about (24, 32.3) and
    // the pen is 3.3 px wide. Only the width is measured, so r has to be square.
    const qreal s = r.width() / 24.0;
    const auto at = [&](qreal x, qreal y) { return QPointF(r.left() + x * s, r.top() + y * s); };
    QPen pen(color, 2 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    if (name == QLatin1String("mic")) {
        p.drawRoundedRect(QRectF(at(9, 3), at(15, 14)), 3 * s, 3 * s);
        QPainterPath cup;
        cup.moveTo(at(6, 11));
        // The control points lie at 18.5, but the curve itself turns at (11 + 3 * 18.5 + 3 * 18.5
        // + 11) / 8 = 16.6. The stem that starts at 17 therefore touches the cup under a pen two
        // units wide.
        cup.cubicTo(at(6, 18.5), at(18, 18.5), at(18, 11));
        p.drawPath(cup);
        p.drawLine(at(12, 17), at(12, 21));
    } else if (name == QLatin1String("mood")) {
        p.drawEllipse(QRectF(at(3, 3), at(21, 21)));
        p.setBrush(color);
        p.setPen(Qt::NoPen);
        p.drawEllipse(at(9, 10), 1.3 * s, 1.3 * s);
        p.drawEllipse(at(15, 10), 1.3 * s, 1.3 * s);
        // The eyes were filled without an outline; the smile needs the opposite, so the pen comes
        // back and the brush goes. With the brush left on, the open curve would be filled as a
        // shape.
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        QPainterPath smile;
        smile.moveTo(at(8, 14.5));
        smile.quadTo(at(12, 18.5), at(16, 14.5));
        p.drawPath(smile);
    } else if (name == QLatin1String("gif")) {
        p.drawRoundedRect(QRectF(at(2.5, 5), at(21.5, 19)), 2.5 * s, 2.5 * s);
        QFont font = p.font();
        // QFont refuses a pixel size of zero or less, so a very small square still gets 1. At s =
        // 1.67 the letters are 13 px high.
        font.setPixelSize(qMax(1, int(8 * s)));
        font.setBold(true);
        p.setFont(font);
        p.drawText(QRectF(at(2.5, 5), at(21.5, 19)), Qt::AlignCenter, QStringLiteral("GIF"));
    } else if (name == QLatin1String("bin")) {
        p.drawLine(at(4, 6.5), at(20, 6.5));
        p.drawLine(at(9.5, 6.5), at(10, 3.5));
        p.drawLine(at(10, 3.5), at(14, 3.5));
        p.drawLine(at(14, 3.5), at(14.5, 6.5));
        QPainterPath can;
        can.moveTo(at(6, 6.5));
        can.lineTo(at(7.2, 20.5));
        can.lineTo(at(16.8, 20.5));
        can.lineTo(at(18, 6.5));
        p.drawPath(can);
        p.drawLine(at(10, 10), at(10, 17));
        p.drawLine(at(14, 10), at(14, 17));
    } else if (name == QLatin1String("stop")) {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawRoundedRect(QRectF(at(6, 6), at(18, 18)), 2 * s, 2 * s);
    } else if (name == QLatin1String("attach")) {
        QPainterPath clip;
        clip.moveTo(at(16.5, 6));
        clip.lineTo(at(16.5, 16.5));
        clip.cubicTo(at(16.5, 22), at(7.5, 22), at(7.5, 16.5));
        clip.lineTo(at(7.5, 5.5));
        clip.cubicTo(at(7.5, 1.5), at(13.5, 1.5), at(13.5, 5.5));
        clip.lineTo(at(13.5, 16));
        clip.cubicTo(at(13.5, 18), at(10.5, 18), at(10.5, 16));
        clip.lineTo(at(10.5, 7));
        p.drawPath(clip);
    } else {
        OskelIcons::paint(p, name, r, color);
    }
}

// Paints the glyph twice, once for each icon mode, so that a disabled button changes its tint
// without further code. An invalid disabled colour, the default, means the normal one is used for
// both.
QIcon glyph(const QString &name, const QColor &color, const QColor &disabled = QColor())
{
    QIcon icon;
    for (const auto &[mode, tint] : {std::pair{QIcon::Normal, color}, std::pair{QIcon::Disabled, disabled.isValid() ? disabled : color}}) {
        // Drawn larger than the 18 to 22 px at which the composer shows its icons, so they are
        // scaled down, not up. The 4 px margin around the 40 px square leaves room for the rounded
        // ends of strokes near its edge.
        QPixmap pixmap(48, 48);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        paintGlyph(painter, name, QRectF(4, 4, 40, 40), tint);
        // The painter has to let go of the pixmap before the icon takes it.
        painter.end();
        icon.addPixmap(pixmap, mode);
    }
    return icon;
}

// The composer's field: Enter sends, Shift+Enter breaks the line; it grows
// with its text from one line to six, then scrolls.
class ComposerField : public QPlainTextEdit
{
public:
    static constexpr int kMaxLines = 6;

    // Height is managed by hand: the vertical policy is Fixed and fitHeight sets the size on each
    // change of the document. Tab moves the focus on instead of typing a tab, so the buttons
    // beside the field can be reached from the keyboard.
    explicit ComposerField(QWidget *parent) : QPlainTextEdit(parent)
    {
        setObjectName(QStringLiteral("composer-field"));
        setTabChangesFocus(true);
        setLineWrapMode(QPlainTextEdit::WidgetWidth);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        document()->setDocumentMargin(4);
        connect(document(), &QTextDocument::contentsChanged, this, [this] { fitHeight(); });
        fitHeight();
    }

    // Set by the composer to start a send. While it is empty, Enter is still swallowed and does
    // nothing.
    std::function<void()> onSubmit;

    void fitHeight()
    {
        int lines = 0;
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            // Counts lines as they are wrapped on screen, not paragraphs: one long paragraph
            // wrapped into three lines counts as three. A block that has not been laid out yet
            // counts as one.
            const QTextLayout *layout = block.layout();
            lines += layout && layout->lineCount() > 0 ? layout->lineCount() : 1;
        }
        // Past six lines the text scrolls; up to there it all shows.
        setVerticalScrollBarPolicy(lines > kMaxLines ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        lines = std::clamp(lines, 1, kMaxLines);
        // The frame and padding around the text, as laid out last.
        if (viewport()->height() > 0)
            m_chrome = this->height() - viewport()->height();
        // With a line spacing of 17, a document margin of 4 and a chrome of 16, one line gives 17
        // + 8 + 16 + 2 = 43 px. Six lines or more give 102 + 26 = 128 px, and from the seventh on
        // the scroll bar may appear.
        const int height = lines * fontMetrics().lineSpacing() + int(2 * document()->documentMargin()) + m_chrome + 2;
        // Setting the height causes a resize, which calls fitHeight again. The second pass finds
        // the same height and stops here, which is what ends the recursion.
        if (height != this->height())
            setFixedHeight(height);
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        // Qt reports the main key as Key_Return and the one on the number pad as Key_Enter. Shift
        // is the only modifier looked at, so Ctrl+Enter sends as well.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            if (event->modifiers() & Qt::ShiftModifier) {
                // insertPlainText works on a read-only field too, so the check has to be made
                // here; otherwise the text could change while a send is under way.
                if (!isReadOnly())
                    insertPlainText(QStringLiteral("\n"));
            } else if (onSubmit) {
                // Called even when the field is read-only. runSend itself turns away a second send
                // while busy.
                onSubmit();
            }
            event->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }
    void resizeEvent(QResizeEvent *event) override
    {
        QPlainTextEdit::resizeEvent(event);
        // A new width can wrap the text into more or fewer lines although the text is the same, so
        // contentsChanged alone would miss it.
        fitHeight();
    }

private:
    // Used until the viewport has a height to measure; after that fitHeight replaces it with the
    // real difference.
    int m_chrome = 16;
};

// A text of at most two lines, the last one cut with an ellipsis.
class PreviewLines : public QWidget
{
public:
    // Changing this is enough to show more lines: lines() wraps all but the last and elides that
    // one.
    static constexpr int kLines = 2;

    explicit PreviewLines(QWidget *parent) : QWidget(parent)
    {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }

    void setText(const QString &text)
    {
        // refreshState passes the quoted text again on each change of the field while a reply is
        // open. Stopping here saves a new layout and repaint for each key typed.
        if (text == m_text)
            return;
        m_text = text;
        setProperty("oskelText", text);
        setAccessibleName(text);
        // The height depends on how the text wraps, so the layout has to ask heightForWidth again;
        // update() alone would repaint within the old height.
        updateGeometry();
        update();
    }
    const QString &text() const { return m_text; }

    bool hasHeightForWidth() const override { return true; }
    // Uses the same lines() as paintEvent, so the height reserved matches what is drawn. Empty
    // text yields one empty line, which keeps the row one line high and not zero.
    int heightForWidth(int width) const override { return int(lines(width).size()) * fontMetrics().lineSpacing(); }
    QSize sizeHint() const override { return QSize(200, fontMetrics().lineSpacing()); }
    QSize minimumSizeHint() const override { return QSize(40, fontMetrics().lineSpacing()); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        int y = 0;
        for (const QString &line : lines(width())) {
            painter.drawText(QRect(0, y, width(), fontMetrics().lineSpacing()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += fontMetrics().lineSpacing();
        }
    }

private:
    QStringList lines(int width) const
    {
        QStringList out;
        if (m_text.isEmpty() || width <= 0)
            return {QString()};
        QTextLayout layout(m_text, font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // The width has to be set before the next createLine, since it decides how much text
            // this line takes and where the following one starts.
            line.setLineWidth(width);
            // With kLines at 2, the first pass finds out.size() at 0 and appends the wrapped line.
            // The second finds 1, takes all the remaining text instead of just its own line, and
            // lets elidedText cut it to the width. Text that fits comes back without an ellipsis.
            if (out.size() == kLines - 1) {
                const QString rest = m_text.mid(line.textStart());
                out.append(fontMetrics().elidedText(rest, Qt::ElideRight, width));
                break;
            }
            out.append(m_text.mid(line.textStart(), line.textLength()));
        }
        layout.endLayout();
        return out;
    }

    QString m_text;
};

// A save whose outcome nobody waits for (the chat it was for has gone).
QCoro::Task<void> saveUnobserved(ChatDraftStore *drafts, NormalizedId chatId, QString text, QString token)
{
    co_await drafts->save(std::move(chatId), std::move(text), std::move(token));
}

// The composer kept its text: the undone one can still be copied.
QCoro::Task<void> showDraftKept(QPointer<ModalLayer> layer, QString body)
{
    // The action carries its own copy of the text, so copying does not depend on the message or
    // the composer by the time the button is pressed.
    co_await layer->showSnackBar(ThreadComposer::kDraftKept, ThreadComposer::kCopyCanceledText,
                                 [body] { QGuiApplication::clipboard()->setText(body); });
}

// These buttons show an icon alone, so the tip doubles as the accessible name. TabFocus means a
// click does not take the focus from the field, while the keyboard can still reach the button.
QToolButton *iconButton(const QString &key, const QString &tip, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(key);
    button->setToolTip(tip);
    button->setAccessibleName(tip);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setIconSize(QSize(22, 22));
    button->setFocusPolicy(Qt::TabFocus);
    return button;
}

} // namespace

// Holds the widgets, which Qt's parent tree owns, and the state that refreshState turns into what
// is shown. The screen is kept by reference and has to outlive the composer.
struct ThreadComposer::Private
{
    Private(ThreadScreenServices s, ThreadScreen &sc) : services(std::move(s)), screen(sc) { }

    ThreadScreenServices services;
    ThreadScreen &screen;

    // The rows above the composer.
    QWidget *failureRow = nullptr;
    QLabel *failureText = nullptr;
    QPushButton *retry = nullptr;
    QWidget *editRow = nullptr;
    QLabel *editIcon = nullptr;
    QLabel *editText = nullptr;
    QToolButton *cancelEdit = nullptr;
    QWidget *replyRow = nullptr;
    QLabel *replyTitle = nullptr;
    PreviewLines *replyPreview = nullptr;
    QToolButton *cancelReply = nullptr;
    // The composer row.
    QWidget *composerRow = nullptr;
    QToolButton *emoji = nullptr;
    QToolButton *gif = nullptr;
    QToolButton *attach = nullptr;
    ComposerField *field = nullptr;
    QPushButton *send = nullptr;
    QToolButton *voice = nullptr;
    // The recorder's rows, in place of the composer row: recording, and a
    // voice draft ready.
    QWidget *recordingRow = nullptr;
    QToolButton *cancelRecording = nullptr;
    QLabel *recordingDot = nullptr;
    QLabel *recordingText = nullptr;
    QPushButton *stopAndSend = nullptr;
    QWidget *voiceDraftRow = nullptr;
    QToolButton *discardVoiceDraft = nullptr;
    QLabel *voiceDraftIcon = nullptr;
    QLabel *voiceDraftText = nullptr;
    QPushButton *sendVoiceDraft = nullptr;
    // Unset until the first setColors. Until then refreshState takes the accent of a reply from
    // the widget's palette.
    std::optional<OskelThemeColors> colors;

    // At most one of the reply and edit targets is set: startReplyDraft ends an edit first,
    // startEdit drops the reply, and restoreUndoneText adds a reply only when no edit is open.
    ChatMessagePtr replyTarget;
    ChatMessagePtr editTarget;
    // The user's own draft while an edit has the field. It is what gets saved as the draft during
    // the edit and what cancelEdit puts back.
    QString stashedDraft;
    // A send or edit is being saved. The field is read-only meanwhile, and both runSend and
    // startEdit refuse to begin.
    bool busy = false;
    // Set while the composer fills the field itself. Such changes still raise the revision, but
    // they do not count as typing and are not saved as a draft.
    bool suppressChanges = false;
    // False until the stored draft has been read or the user has changed the field. Saves are
    // skipped until then, so a field that is still empty does not overwrite the stored draft.
    bool draftReady = false;
    bool draftFailure = false;
    // Raised by each change seen, caret and selection included, and by a change of chat. A
    // coroutine that finds it different from the value at its start knows that its result is out
    // of date for the field.
    quint64 revision = 0;
    QString lastSeenText;
    // The field's selection at the last change seen, and whether the field
    // is being set by the composer itself (one change once it is done).
    int lastAnchor = 0;
    int lastPosition = 0;
    bool applying = false;
    // The draft store's generation for this chat, passed along with saves and clears. It is taken
    // again on a chat change and when the draft data changes; runSave ignores a result whose token
    // is no longer the current one.
    QString draftToken;
    // When the last send-failure snack bar was put up, not when the last failure happened.
    std::optional<Timestamp> lastSendFailure;
};

// Builds all the rows once, including those that start hidden; the refreshState at the end decides
// which of them show. The screen must already be able to give its parameters, voice recorder and
// task scope. The stored draft is not read here, as that is the work of restoreTextDraft.
ThreadComposer::ThreadComposer(ThreadScreenServices services, ThreadScreen &screen, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>(std::move(services), screen))
{
    setObjectName(QStringLiteral("thread-composer"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);

    // Draft failure: the text and "Retry".
    d->failureRow = new QWidget(this);
    d->failureRow->setObjectName(QStringLiteral("composer-draft-failure"));
    auto *failure = new QHBoxLayout(d->failureRow);
    failure->setContentsMargins(12, 4, 4, 4);
    d->failureText = new QLabel(kDraftNotSaved, d->failureRow);
    d->failureText->setWordWrap(true);
    d->retry = new QPushButton(QStringLiteral("Retry"), d->failureRow);
    d->retry->setObjectName(QStringLiteral("composer-draft-retry"));
    d->retry->setCursor(Qt::PointingHandCursor);
    d->retry->setFlat(true);
    failure->addWidget(d->failureText, 1);
    failure->addWidget(d->retry);
    column->addWidget(d->failureRow);

    // Editing: the icon, "Editing message" and "Cancel edit".
    d->editRow = new QWidget(this);
    d->editRow->setObjectName(QStringLiteral("composer-editing"));
    auto *edit = new QHBoxLayout(d->editRow);
    edit->setContentsMargins(12, 2, 4, 2);
    d->editIcon = new QLabel(d->editRow);
    d->editText = new QLabel(QStringLiteral("Editing message"), d->editRow);
    d->cancelEdit = iconButton(QStringLiteral("composer-cancel-edit"), QStringLiteral("Cancel edit"), d->editRow);
    edit->addWidget(d->editIcon);
    edit->addWidget(d->editText, 1);
    edit->addWidget(d->cancelEdit);
    column->addWidget(d->editRow);

    // The reply: "Replying to <sender>", the quoted text, "Cancel reply".
    d->replyRow = new QWidget(this);
    d->replyRow->setObjectName(QStringLiteral("composer-reply"));
    // Lets a plain widget draw the background and the left border that setColors gives it through
    // a style sheet.
    d->replyRow->setAttribute(Qt::WA_StyledBackground);
    auto *reply = new QHBoxLayout(d->replyRow);
    reply->setContentsMargins(12, 6, 4, 6);
    auto *replyTexts = new QVBoxLayout;
    replyTexts->setSpacing(2);
    d->replyTitle = new QLabel(d->replyRow);
    d->replyTitle->setObjectName(QStringLiteral("composer-reply-title"));
    // The sender's name is coloured with a span, so the title is read as HTML. Any name put into
    // it has to be escaped, as refreshState does.
    d->replyTitle->setTextFormat(Qt::RichText);
    d->replyPreview = new PreviewLines(d->replyRow);
    d->replyPreview->setObjectName(QStringLiteral("composer-reply-preview"));
    replyTexts->addWidget(d->replyTitle);
    replyTexts->addWidget(d->replyPreview);
    d->cancelReply = iconButton(QStringLiteral("composer-cancel-reply"), QStringLiteral("Cancel reply"), d->replyRow);
    reply->addLayout(replyTexts, 1);
    reply->addWidget(d->cancelReply, 0, Qt::AlignTop);
    column->addWidget(d->replyRow);

    // The composer row.
    d->composerRow = new QWidget(this);
    d->composerRow->setObjectName(QStringLiteral("composer-row"));
    auto *row = new QHBoxLayout(d->composerRow);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    d->emoji = iconButton(QStringLiteral("composer-emoji"), QStringLiteral("Emojis & stickers"), d->composerRow);
    d->gif = iconButton(QStringLiteral("composer-gif"), QStringLiteral("GIFs"), d->composerRow);
    d->attach = iconButton(QStringLiteral("composer-attach"), QStringLiteral("Attach media"), d->composerRow);
    d->field = new ComposerField(d->composerRow);
    d->field->setAccessibleName(QStringLiteral("Message"));
    d->send = new QPushButton(QStringLiteral("Send"), d->composerRow);
    d->send->setObjectName(QStringLiteral("composer-send"));
    d->send->setCursor(Qt::PointingHandCursor);
    d->voice = iconButton(QStringLiteral("composer-voice"), QStringLiteral("Voice note"), d->composerRow);
    // Aligned to the bottom so that the buttons stay beside the last line when the field grows to
    // several lines.
    for (QWidget *w : {static_cast<QWidget *>(d->emoji), static_cast<QWidget *>(d->gif), static_cast<QWidget *>(d->attach)})
        row->addWidget(w, 0, Qt::AlignBottom);
    row->addWidget(d->field, 1);
    row->addWidget(d->send, 0, Qt::AlignBottom);
    row->addWidget(d->voice, 0, Qt::AlignBottom);
    column->addWidget(d->composerRow);

    // Recording: "Cancel recording", the red dot and "Recording 0:07", and
    // "Send" with a stop symbol.
    d->recordingRow = new QWidget(this);
    d->recordingRow->setObjectName(QStringLiteral("composer-recording"));
    auto *recording = new QHBoxLayout(d->recordingRow);
    recording->setContentsMargins(0, 0, 0, 0);
    recording->setSpacing(8);
    d->cancelRecording = iconButton(QStringLiteral("composer-cancel-recording"), QStringLiteral("Cancel recording"),
                                    d->recordingRow);
    d->recordingDot = new QLabel(d->recordingRow);
    d->recordingDot->setObjectName(QStringLiteral("composer-recording-dot"));
    d->recordingDot->setFixedSize(10, 10);
    d->recordingText = new QLabel(d->recordingRow);
    d->recordingText->setObjectName(QStringLiteral("composer-recording-text"));
    d->stopAndSend = new QPushButton(QStringLiteral("Send"), d->recordingRow);
    d->stopAndSend->setObjectName(QStringLiteral("composer-recording-send"));
    d->stopAndSend->setCursor(Qt::PointingHandCursor);
    recording->addWidget(d->cancelRecording);
    recording->addWidget(d->recordingDot);
    recording->addWidget(d->recordingText, 1);
    recording->addWidget(d->stopAndSend);
    column->addWidget(d->recordingRow);

    // A voice draft: "Discard voice note", the microphone and "Voice note
    // ready • 0:12", and "Send".
    d->voiceDraftRow = new QWidget(this);
    d->voiceDraftRow->setObjectName(QStringLiteral("composer-voice-draft"));
    auto *voiceDraft = new QHBoxLayout(d->voiceDraftRow);
    voiceDraft->setContentsMargins(0, 0, 0, 0);
    voiceDraft->setSpacing(8);
    d->discardVoiceDraft = iconButton(QStringLiteral("composer-discard-voice"), QStringLiteral("Discard voice note"),
                                      d->voiceDraftRow);
    d->voiceDraftIcon = new QLabel(d->voiceDraftRow);
    d->voiceDraftText = new QLabel(d->voiceDraftRow);
    d->voiceDraftText->setObjectName(QStringLiteral("composer-voice-draft-text"));
    d->sendVoiceDraft = new QPushButton(QStringLiteral("Send"), d->voiceDraftRow);
    d->sendVoiceDraft->setObjectName(QStringLiteral("composer-voice-draft-send"));
    d->sendVoiceDraft->setCursor(Qt::PointingHandCursor);
    voiceDraft->addWidget(d->discardVoiceDraft);
    voiceDraft->addWidget(d->voiceDraftIcon);
    voiceDraft->addWidget(d->voiceDraftText, 1);
    voiceDraft->addWidget(d->sendVoiceDraft);
    column->addWidget(d->voiceDraftRow);

    // The handlers below keep a reference to the recorder, so it has to outlive this composer's
    // buttons.
    ThreadVoiceRecorder &recorder = d->screen.voiceRecorder();
    // Runs the recorder's coroutines in the screen's scope, as the composer's own are, under a
    // name for each.
    const auto voiceTask = [this](QCoro::Task<void> task, const char *event) {
        d->screen.taskScope().start(std::move(task), QString::fromLatin1(event));
    };
    connect(d->cancelRecording, &QToolButton::clicked, this,
            [&recorder, voiceTask] { voiceTask(recorder.cancelRecording(), "voice cancel"); });
    connect(d->stopAndSend, &QPushButton::clicked, this,
            [&recorder, voiceTask] { voiceTask(recorder.stopAndSend(), "voice send"); });
    connect(d->discardVoiceDraft, &QToolButton::clicked, this, [&recorder] { recorder.discardPendingDraft(); });
    connect(d->sendVoiceDraft, &QPushButton::clicked, this,
            [&recorder, voiceTask] { voiceTask(recorder.sendPendingDraft(), "voice draft send"); });
    // Recording state is not copied into the composer. Each change, such as a recording starting
    // or ending, makes refreshState read the recorder again and swap the rows.
    connect(&recorder, &ThreadVoiceRecorder::changed, this, [this] { refreshState(); });

    connect(d->retry, &QPushButton::clicked, this, [this] { saveTextDraft(); });
    connect(d->cancelEdit, &QToolButton::clicked, this, [this] { cancelEdit(); });
    connect(d->cancelReply, &QToolButton::clicked, this, [this] { clearReplyDraft(); });
    connect(d->emoji, &QToolButton::clicked, this, &ThreadComposer::emojiPickerRequested);
    connect(d->gif, &QToolButton::clicked, this, &ThreadComposer::gifPickerRequested);
    connect(d->attach, &QToolButton::clicked, this, &ThreadComposer::attachmentPickerRequested);
    connect(d->voice, &QToolButton::clicked, this, &ThreadComposer::voiceRecordingRequested);
    connect(d->send, &QPushButton::clicked, this, [this] { startSend(); });
    d->field->onSubmit = [this] { startSend(); };
    // One key press can raise all three signals, and in between the text and the caret may be only
    // partly up to date for the listener. They share one handler, which compares against the last
    // state seen and drops repeats.
    connect(d->field, &QPlainTextEdit::textChanged, this, [this] { observeChange(); });
    connect(d->field, &QPlainTextEdit::cursorPositionChanged, this, [this] { observeChange(); });
    connect(d->field, &QPlainTextEdit::selectionChanged, this, [this] { observeChange(); });

    d->draftToken = d->services.chatDraftStore().generationFor(NormalizedId(chatId()));
    refreshState();
}

ThreadComposer::~ThreadComposer() = default;

// Asked of the screen each time, so after a chat change it names the new chat. Coroutines
// therefore carry their own copy of the id they began with.
QString ThreadComposer::chatId() const
{
    return d->screen.params().chatId;
}

// --- Changes of the field --------------------------------------------------

void ThreadComposer::observeChange()
{
    // setPlainText and setTextCursor raise signals of their own halfway through a change. They are
    // ignored here, and whoever set the flag calls observeChange once when done.
    if (d->applying)
        return;
    const QTextCursor cursor = d->field->textCursor();
    const QString text = d->field->toPlainText();
    if (text == d->lastSeenText && cursor.anchor() == d->lastAnchor && cursor.position() == d->lastPosition)
        return;
    // The text is not stored here with the selection, because composerChanged still needs the old
    // one to tell a new text from a mere caret move.
    d->lastAnchor = cursor.anchor();
    d->lastPosition = cursor.position();
    composerChanged(text);
}

// Takes every change that observeChange lets through, whether typed or set by the composer. The
// revision goes up first, before the early return, so coroutines under way notice suppressed
// changes and edits as well.
void ThreadComposer::composerChanged(const QString &text)
{
    ++d->revision;
    const bool textChanged = text != d->lastSeenText;
    d->lastSeenText = text;
    // What refreshState shows depends on the text but not on the caret, so caret moves skip it.
    if (textChanged)
        refreshState();
    // During an edit the field holds the text of an existing message, which must not be stored as
    // the draft or reported as typing.
    if (d->suppressChanges || d->editTarget)
        return;
    // A field without focus was filled by the program, not typed in. Text of nothing but spaces is
    // reported as not typing, as it could not be sent either.
    if (textChanged && d->field->hasFocus())
        d->services.typingIndicatorService().updateLocalTyping(chatId(), !text.trimmed().isEmpty());
    d->draftReady = true;
    saveTextDraft();
}

// Replaces the text and puts the caret at the end, counted as a single change. With suppressed
// set, the change is neither reported as typing nor saved as a draft.
void ThreadComposer::setComposerText(const QString &text, bool suppressed)
{
    const bool wasSuppressed = d->suppressChanges;
    // Combined with the flag already set, so a call with false inside a suppressed stretch, as in
    // cancelEdit, cannot lift the suppression. The guard puts back the former value instead of
    // false for the same reason.
    d->suppressChanges = wasSuppressed || suppressed;
    const auto restore = qScopeGuard([this, wasSuppressed] { d->suppressChanges = wasSuppressed; });
    {
        d->applying = true;
        const auto applied = qScopeGuard([this] { d->applying = false; });
        d->field->setPlainText(text);
        QTextCursor cursor = d->field->textCursor();
        cursor.movePosition(QTextCursor::End);
        d->field->setTextCursor(cursor);
    }
    // The place matters: applying has just been dropped, so the change is seen, while
    // suppressChanges is still in force until the function returns.
    observeChange();
}

// --- Sending ---------------------------------------------------------------

void ThreadComposer::startSend()
{
    // Both the button and Enter come through here. Neither is checked first; runSend decides
    // whether there is anything to send.
    d->screen.taskScope().start([this] { return send(); }, QStringLiteral("send"));
}

QCoro::Task<void> ThreadComposer::send()
{
    return runSend(QPointer<ThreadComposer>(this));
}

// Takes the composer as a QPointer because it can be destroyed at any co_await. Everything the
// send needs is read before the first of them; afterwards the composer is reached through self,
// once shown() or onChat() has confirmed it.
QCoro::Task<void> ThreadComposer::runSend(QPointer<ThreadComposer> self)
{
    // For use before the first co_await only, since the reference dangles once the composer is
    // gone. The services are copied for that reason too.
    Private &p = *self->d;
    const ThreadScreenServices services = p.services;
    const QString chatId = self->chatId();
    services.typingIndicatorService().stopTyping(chatId);
    const QString token = p.draftToken;
    const QString raw = p.field->toPlainText();
    const QString trimmed = raw.trimmed();
    // The typing signal has already been stopped, even when there is nothing to send. A second
    // Enter during a send ends here.
    if (trimmed.isEmpty() || p.busy)
        co_return;
    const quint64 revision = p.revision;
    const ChatMessagePtr editTarget = p.editTarget;
    const std::optional<MessageReplyPreview> replyTo =
        p.replyTarget ? std::optional(MessagePreview::replyPreviewFor(*p.replyTarget)) : std::nullopt;
    const QString senderId = p.screen.currentSenderId();
    TaskScope &scope = p.screen.taskScope();
    // Set before the first co_await, so no other send can slip in while this one waits.
    p.busy = true;
    self->refreshState();

    // Up, and (`onChat`) still on the chat the send began in.
    const auto shown = [&self] { return self && !self->d->screen.isRemoving(); };
    const auto onChat = [&self, &shown, chatId] { return shown() && self->d->screen.showsChat(chatId); };
    try {
        if (editTarget) {
            // An edit saves the trimmed text and leaves the stored draft alone, since that belongs
            // to the stashed text.
            const bool saved = co_await scope.guard(services.messageEditService().editText(trimmed, editTarget));
            if (onChat()) {
                if (!saved)
                    self->showComposerFailure(kEditNotSaved);
                else if (self->d->revision == revision)
                    self->cancelEdit();
            }
        } else {
            MessageDraft draft;
            draft.replyTo = replyTo;
            const ChatMessagePtr message =
                co_await scope.guard(services.messageStore().addMessage(chatId, senderId, trimmed, std::move(draft)));
            if (!message) {
                if (onChat())
                    self->showComposerFailure(kMessageNotSaved);
            } else {
                // The message is stored first, then queued, and the draft is cleared last. A
                // failure in one of the earlier steps jumps to the handler below with the draft
                // still there.
                co_await scope.guard(services.outboxService().enqueueChatMessage(message, true));
                // The stored draft goes only if it still holds what was sent.
                co_await scope.guard(services.chatDraftStore().clearIfMatches(NormalizedId(chatId), raw, token));
                if (onChat()) {
                    // Text typed meanwhile stays, and so does its reply.
                    if (self->d->revision == revision) {
                        self->clearReplyDraft();
                        // Not suppressed, so the now empty field is also what gets saved as the
                        // draft.
                        self->setComposerText(QString(), false);
                    }
                    self->d->screen.historyController().showLatestMessages();
                }
            }
        }
    } catch (const CancelledError &) {
        // A cancelled task is not a failed send. Without this the handler below would tell the
        // user that the message could not be sent.
        throw;
    } catch (...) {
        if (onChat())
            self->showComposerFailure(kMessageNotSent);
    }
    // Asks for shown() and not onChat(): the composer may have moved to another chat meanwhile,
    // and its field would stay read-only if busy were cleared only for the old one.
    if (shown()) {
        self->d->busy = false;
        self->refreshState();
    }
}

// --- Drafts ----------------------------------------------------------------

void ThreadComposer::saveTextDraft()
{
    if (!d->draftReady)
        return;
    // During an edit the field holds the message being edited, so the stashed text is the draft to
    // keep.
    const QString text = d->editTarget ? d->stashedDraft : d->field->toPlainText();
    d->screen.taskScope().start(runSave(QPointer<ThreadComposer>(this), chatId(), d->draftToken, d->revision, text),
                                QStringLiteral("save draft"));
}

// The id, token and text are taken by value, because the coroutine still needs them after its
// caller has returned.
QCoro::Task<void> ThreadComposer::runSave(QPointer<ThreadComposer> self, QString chatId, QString token, quint64 revision,
                                          QString text)
{
    ChatDraftStore &drafts = self->d->services.chatDraftStore();
    const bool saved = co_await self->d->screen.taskScope().guard(drafts.save(NormalizedId(chatId), text, token));
    // A result counts only if the composer still exists, shows the same chat and has not changed
    // since; a later change starts a save that reports for itself. The last test skips news that
    // changes nothing: with no failure shown and the save done, false == false returns. With a
    // failure shown and the save done, true == false goes on and hides the row. The check of self
    // has to come first.
    if (!self || !self->d->screen.showsChat(chatId) || self->d->revision != revision
        || token != drafts.generationFor(NormalizedId(chatId)) || self->d->draftFailure == !saved)
        co_return;
    self->d->draftFailure = !saved;
    self->refreshState();
}

// Passes on the revision of this moment, so anything typed before the read is done wins over the
// stored text.
void ThreadComposer::restoreTextDraft()
{
    d->screen.taskScope().start(runRestore(QPointer<ThreadComposer>(this), chatId(), d->revision),
                                QStringLiteral("restore draft"));
}

QCoro::Task<void> ThreadComposer::runRestore(QPointer<ThreadComposer> self, QString chatId, quint64 revision)
{
    ChatDraftStore &drafts = self->d->services.chatDraftStore();
    TaskScope &scope = self->d->screen.taskScope();
    QString text;
    try {
        text = co_await scope.guard(drafts.read(NormalizedId(chatId)));
    } catch (const CancelledError &) {
        throw;
    } catch (...) {
        if (self && self->d->screen.showsChat(chatId)) {
            self->d->draftFailure = true;
            self->refreshState();
        }
        co_return;
    }
    // Typed meanwhile: the typing made the draft ready and replaces it.
    if (!self || !self->d->screen.showsChat(chatId) || self->d->revision != revision || self->d->editTarget)
        co_return;
    self->d->draftReady = true;
    // Suppressed, since the text has just come from the store and would otherwise be saved
    // straight back.
    self->setComposerText(text, true);
}

// Starts afresh when the stored draft data has changed beneath the composer: drops the edit and
// the text, takes the new token and reads the draft again. An open reply stays, unlike in
// resetForChatChange.
void ThreadComposer::draftDataChanged()
{
    if (d->screen.isRemoving())
        return;
    const QString chat = chatId();
    d->services.typingIndicatorService().stopTyping(chat);
    d->editTarget = nullptr;
    d->stashedDraft.clear();
    d->draftFailure = false;
    // Cleared before the field is emptied, so that the empty text cannot be saved over the draft
    // about to be read. The token is renewed before the restore, and later saves then carry the
    // current one.
    d->draftReady = false;
    setComposerText(QString(), true);
    d->draftToken = d->services.chatDraftStore().generationFor(NormalizedId(chat));
    refreshState();
    restoreTextDraft();
}

// Has to run before resetForChatChange, which clears the field, the stash and the token read here.
// The old id is passed in because chatId() follows the screen and may name the new chat already.
void ThreadComposer::saveDraftForChatChange(const QString &oldChatId)
{
    if (!d->draftReady)
        return;
    const QString text = d->editTarget ? d->stashedDraft : d->field->toPlainText();
    d->screen.taskScope().start(saveUnobserved(&d->services.chatDraftStore(), NormalizedId(oldChatId), text, d->draftToken),
                                QStringLiteral("save draft"));
}

// Empties the composer for the chat the screen now shows. It does not read that chat's draft;
// restoreTextDraft has to follow.
void ThreadComposer::resetForChatChange()
{
    // Raised by hand because emptying a field that is already empty counts as no change. Without
    // it, a restore or save begun before the switch could still match the revision.
    ++d->revision;
    d->editTarget = nullptr;
    d->replyTarget = nullptr;
    d->stashedDraft.clear();
    d->draftFailure = false;
    d->draftReady = false;
    setComposerText(QString(), true);
    d->draftToken = d->services.chatDraftStore().generationFor(NormalizedId(chatId()));
    refreshState();
}

// --- Emoji and undone sends ------------------------------------------------

void ThreadComposer::insertEmoji(const QString &emoji)
{
    const QTextCursor cursor = d->field->textCursor();
    // The selection is handed over as positions in the plain text; the result is the whole new
    // text and the place for the caret.
    const ComposerText::Edit edit =
        ComposerText::insertEmoji(d->field->toPlainText(), cursor.selectionStart(), cursor.selectionEnd(), emoji);
    {
        d->applying = true;
        const auto applied = qScopeGuard([this] { d->applying = false; });
        d->field->setPlainText(edit.text);
        QTextCursor caret = d->field->textCursor();
        // setPosition does not accept a place outside the text, so the caret is held between 0 and
        // the length.
        caret.setPosition(std::clamp(edit.caret, 0, int(edit.text.size())));
        d->field->setTextCursor(caret);
    }
    // The focus comes before observeChange, because composerChanged reports typing only for a
    // field that has it.
    if (!d->screen.isRemoving())
        d->field->setFocus(Qt::OtherFocusReason);
    observeChange();
}

// Handles exactly one undone text message; for several, or another type, the composer is left as
// it is. An empty field outside an edit takes the text back, and otherwise the current draft stays
// and a snack bar offers the undone text for copying.
void ThreadComposer::restoreUndoneText(const QList<ChatMessagePtr> &messages)
{
    if (messages.size() != 1 || !messages.first() || messages.first()->type() != QLatin1String("text"))
        return;
    const ChatMessagePtr message = messages.first();
    if (!d->editTarget && d->field->toPlainText().isEmpty()) {
        // Not suppressed, so the text is saved as the draft again and would survive a change of
        // chat.
        setComposerText(message->body(), false);
        const std::optional<MessageReplyPreview> &replyTo = message->replyTo();
        if (replyTo && !replyTo->messageId().trimmed().isEmpty()) {
            // The message holds just a preview of what it replied to. The reply comes back only if
            // the store still finds the full message; otherwise the text returns without it.
            if (const ChatMessagePtr target = d->services.messageStore().getMessage(chatId(), replyTo->messageId())) {
                d->replyTarget = target;
                refreshState();
            }
        }
        return;
    }
    ModalLayer *layer = d->screen.isRemoving() ? nullptr : ViewFrame::nearestModalLayer(&d->screen);
    if (!layer)
        return;
    d->screen.taskScope().start(showDraftKept(layer, message->body()), QStringLiteral("draft kept"));
}

// --- Replies and edits -----------------------------------------------------

void ThreadComposer::startReplyDraft(ChatMessagePtr message)
{
    if (!message)
        return;
    // Ending the edit first puts the stashed draft back into the field, so the reply is written
    // with the user's own text and not with that of the edited message.
    if (d->editTarget)
        cancelEdit();
    d->replyTarget = std::move(message);
    refreshState();
    d->field->setFocus(Qt::OtherFocusReason);
}

void ThreadComposer::clearReplyDraft()
{
    if (!d->replyTarget)
        return;
    d->replyTarget = nullptr;
    refreshState();
}

// Does nothing during a send or when the edit service does not allow this message. Otherwise it
// sets the draft aside, drops any reply and loads the message's text.
void ThreadComposer::startEdit(ChatMessagePtr message)
{
    if (!message || d->busy || !d->services.messageEditService().canEdit(*message))
        return;
    d->services.typingIndicatorService().stopTyping(chatId());
    // Going from one edit straight to another must not replace the stash, as the field then holds
    // the first message's text and not the draft.
    if (!d->editTarget)
        d->stashedDraft = d->field->toPlainText();
    // Set before the field is filled: composerChanged sees the edit and does not save the
    // message's text as the draft.
    d->editTarget = message;
    d->replyTarget = nullptr;
    setComposerText(message->body(), false);
    refreshState();
    d->field->setFocus(Qt::OtherFocusReason);
}

// Also the normal end of an edit that was saved, as runSend calls it then. The stash goes back
// into the field and is cleared only after that.
void ThreadComposer::cancelEdit()
{
    if (!d->editTarget)
        return;
    const bool wasSuppressed = std::exchange(d->suppressChanges, true);
    const auto restore = qScopeGuard([this, wasSuppressed] { d->suppressChanges = wasSuppressed; });
    d->editTarget = nullptr;
    setComposerText(d->stashedDraft, true);
    d->stashedDraft.clear();
    refreshState();
}

// --- Snack bars ------------------------------------------------------------

void ThreadComposer::showComposerFailure(const QString &text)
{
    d->screen.showSnack(text);
}

void ThreadComposer::showSendFailureSnackBar()
{
    if (d->screen.isRemoving())
        return;
    const Timestamp now = d->services.clock().now();
    // Several messages failing together give one snack bar. A failure within the gap does not move
    // the stored time, so messages that keep failing bring up another once the gap since the last
    // one shown has passed.
    if (d->lastSendFailure && now.micros() - d->lastSendFailure->micros() < kSendFailureGapMicros)
        return;
    d->lastSendFailure = now;
    d->screen.showSnack(ComposerText::sendFailureText(d->screen.isDirectMessageThread(), d->services.isHelperConfigured()));
}

// --- Look ------------------------------------------------------------------

void ThreadComposer::setColors(const OskelThemeColors &colors)
{
    // Kept because the reply title builds its colour into its HTML; the refreshState at the end
    // applies the new accent to a reply that is open.
    d->colors = colors;
    QColor faded = colors.textSoft;
    faded.setAlphaF(0.45);
    d->emoji->setIcon(glyph(QStringLiteral("mood"), colors.textSoft, faded));
    d->gif->setIcon(glyph(QStringLiteral("gif"), colors.textSoft, faded));
    d->attach->setIcon(glyph(QStringLiteral("attach"), colors.textSoft, faded));
    d->voice->setIcon(glyph(QStringLiteral("mic"), colors.accent, faded));
    d->cancelEdit->setIcon(glyph(QStringLiteral("close"), colors.textSoft, faded));
    d->cancelReply->setIcon(glyph(QStringLiteral("close"), colors.textSoft, faded));
    d->editIcon->setPixmap(glyph(QStringLiteral("edit"), colors.accent).pixmap(18, 18));
    d->cancelRecording->setIcon(glyph(QStringLiteral("close"), colors.textSoft, faded));
    d->discardVoiceDraft->setIcon(glyph(QStringLiteral("bin"), colors.textSoft, faded));
    d->voiceDraftIcon->setPixmap(glyph(QStringLiteral("mic"), colors.accent).pixmap(20, 20));
    // The radius is half of the label's fixed 10 px, which makes the square a circle.
    d->recordingDot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(css(colors.danger)));

    QColor pillOff = colors.accent;
    pillOff.setAlphaF(0.4);
    QColor textOff = colors.buttonText;
    textOff.setAlphaF(0.6);
    d->field->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; "
                                           "border-radius: 12px; padding: 6px 8px; font-size: 14px; "
                                           "selection-background-color: %4; }"
                                           "QPlainTextEdit:focus { border: 1px solid %4; }")
                                .arg(css(colors.surface), css(colors.text), css(colors.border), css(colors.accent)));
    // The style sheet above does not set the colour of the placeholder, so that goes through the
    // palette.
    QPalette fieldColors = d->field->palette();
    fieldColors.setColor(QPalette::PlaceholderText, colors.textSoft);
    fieldColors.setColor(QPalette::Text, colors.text);
    d->field->setPalette(fieldColors);
    // The 20 px minimum height and twice 8 px of padding make 36 px, and the radius of 18 is half
    // of that, so the ends are fully round.
    const QString pill = QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px; "
                                        "padding: 8px 18px; font-size: 14px; font-weight: 600; min-height: 20px; }"
                                        "QPushButton:disabled { background: %3; color: %4; }")
                             .arg(css(colors.accent), css(colors.buttonText), css(pillOff), css(textOff));
    for (QPushButton *button : {d->send, d->stopAndSend, d->sendVoiceDraft})
        button->setStyleSheet(pill);
    d->stopAndSend->setIcon(glyph(QStringLiteral("stop"), colors.buttonText, textOff));
    QColor box = colors.surface;
    box.setAlphaF(0.92);
    // The rule names the row by its object name, so the labels and the button inside do not get a
    // background and border of their own.
    d->replyRow->setStyleSheet(QStringLiteral("#composer-reply { background: %1; border-left: 3px solid %2; border-radius: 10px; }")
                                   .arg(css(box), css(colors.accent)));
    // Coloured through the palette, because PreviewLines paints its text with WindowText itself
    // and has no style sheet to follow.
    for (QWidget *w : {static_cast<QWidget *>(d->failureText), static_cast<QWidget *>(d->editText),
                       static_cast<QWidget *>(d->replyTitle), static_cast<QWidget *>(d->replyPreview),
                       static_cast<QWidget *>(d->recordingText), static_cast<QWidget *>(d->voiceDraftText)}) {
        QPalette pal = w->palette();
        pal.setColor(QPalette::WindowText, w == d->replyPreview ? colors.textSoft : colors.text);
        w->setPalette(pal);
    }
    // After the loop on purpose, as that has just given this label the ordinary text colour.
    QPalette failure = d->failureText->palette();
    failure.setColor(QPalette::WindowText, colors.danger);
    d->failureText->setPalette(failure);
    d->retry->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 4px 10px; font-weight: 600; }")
                                .arg(css(colors.accent)));
    refreshState();
}

void ThreadComposer::refresh()
{
    refreshState();
}

// Sets every row, label and button from the current state and keeps nothing of its own, so calling
// it once too often does no harm.
void ThreadComposer::refreshState()
{
    const QString text = d->field->toPlainText();
    const bool empty = text.trimmed().isEmpty();
    const bool editing = d->editTarget != nullptr;

    d->failureRow->setVisible(d->draftFailure);
    d->editRow->setVisible(editing);
    d->cancelEdit->setEnabled(!d->busy);
    d->replyRow->setVisible(d->replyTarget != nullptr);
    if (d->replyTarget) {
        const QString label = d->screen.senderLabelForId(d->replyTarget->senderId());
        const QString accent = (d->colors ? d->colors->accent : palette().color(QPalette::Highlight)).name();
        d->replyTitle->setText(QStringLiteral("Replying to <span style=\"color:%1; font-weight:600\">%2</span>")
                                   .arg(accent, label.toHtmlEscaped()));
        d->replyTitle->setProperty("oskelText", QStringLiteral("Replying to ") + label);
        d->replyTitle->setAccessibleName(QStringLiteral("Replying to ") + label);
        d->replyPreview->setText(MessagePreview::text(*d->replyTarget));
    }

    d->gif->setEnabled(!editing);
    d->attach->setEnabled(!editing);
    // Keeps the text being sent from changing until the send is over, while it can still be
    // selected and copied.
    d->field->setReadOnly(d->busy);
    d->field->setPlaceholderText(editing ? QStringLiteral("Edit message") : QStringLiteral("Message"));
    const ThreadVoiceRecorder &recorder = d->screen.voiceRecorder();
    const bool recording = recorder.isRecording();
    const std::optional<ThreadVoiceRecorder::PendingDraft> &voiceDraft = recorder.pendingDraft();
    // A running recording goes before a voice draft that is waiting, so at most one of the three
    // rows shows.
    const bool voiceDraftReady = !recording && voiceDraft && !voiceDraft->path.isEmpty();
    // Focus in a row that goes moves to the one that comes, so the keyboard
    // carries on from the microphone to "Send" and back to the field.
    QWidget *focused = QApplication::focusWidget();
    // Found out before the rows are switched, since Qt moves the focus by itself when the widget
    // that has it is hidden. Focus elsewhere in the window is left alone.
    const bool focusInRows = focused && (d->composerRow->isAncestorOf(focused) || d->recordingRow->isAncestorOf(focused)
                                         || d->voiceDraftRow->isAncestorOf(focused));
    d->composerRow->setVisible(!recording && !voiceDraftReady);
    d->recordingRow->setVisible(recording);
    d->voiceDraftRow->setVisible(voiceDraftReady);
    // isVisibleTo asks whether the widget would show if the composer did, so the answer also holds
    // before the window is on screen.
    if (focusInRows && !focused->isVisibleTo(this)) {
        QWidget *next = recording ? static_cast<QWidget *>(d->stopAndSend)
                        : voiceDraftReady ? static_cast<QWidget *>(d->sendVoiceDraft)
                                          : static_cast<QWidget *>(d->field);
        next->setFocus(Qt::OtherFocusReason);
    }
    if (recording) {
        const QString label = QStringLiteral("Recording ") + DurationText::formatSeconds(recorder.elapsedSeconds());
        d->recordingText->setText(label);
        d->recordingText->setAccessibleName(label);
    }
    if (voiceDraftReady) {
        QString label = QStringLiteral("Voice note ready");
        if (voiceDraft->durationMs)
            label += QStringLiteral(" \u2022 ") + DurationText::formatMs(voiceDraft->durationMs);
        d->voiceDraftText->setText(label);
        d->voiceDraftText->setAccessibleName(label);
    }

    // The microphone takes the place of "Send" while there is nothing to send. An edit keeps the
    // button even when its text has been deleted: microphone is false, the label reads "Save" and
    // the button is disabled because the text is empty.
    const bool microphone = empty && !editing;
    d->voice->setVisible(microphone);
    d->send->setVisible(!microphone);
    d->send->setText(d->busy ? QStringLiteral("Saving...") : editing ? QStringLiteral("Save") : QStringLiteral("Send"));
    d->send->setEnabled(!d->busy && !empty);
}

ChatMessagePtr ThreadComposer::replyTarget() const { return d->replyTarget; }
ChatMessagePtr ThreadComposer::editTarget() const { return d->editTarget; }
bool ThreadComposer::isBusy() const { return d->busy; }

// Lets code outside lock the composer in the same way as a send of its own: the field turns
// read-only and runSend refuses until it is called with false.
void ThreadComposer::setBusy(bool busy)
{
    d->busy = busy;
    refreshState();
}
QString ThreadComposer::text() const { return d->field->toPlainText(); }
QString ThreadComposer::stashedDraft() const { return d->stashedDraft; }
bool ThreadComposer::isDraftReady() const { return d->draftReady; }
bool ThreadComposer::hasDraftFailure() const { return d->draftFailure; }
quint64 ThreadComposer::revision() const { return d->revision; }
QPlainTextEdit *ThreadComposer::textField() const { return d->field; }
QAbstractButton *ThreadComposer::sendButton() const { return d->send; }
QAbstractButton *ThreadComposer::voiceButton() const { return d->voice; }
