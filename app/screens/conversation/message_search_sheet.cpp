/*
 * Searches one chat's stored messages by text, sender and date range and gives back the id of the
 * message picked. Every change, whether typed, chosen on a chip or published by the message store,
 * ends in search(), which refreshes the chips and then starts a run, notes that one is owed, or
 * shows the prompt. A generation number marks each change, so a run that ends late is recognised
 * and its hits are dropped. showResults() passes current hits to the model, whose cached texts the
 * delegate measures and paints. show() opens the sheet on a modal layer and waits for the value
 * that choose() closes it with.
 */
#include "screens/conversation/message_search_sheet.h"

#include "core/async/off_loop.h"
#include "core/ui/item_entries.h"
#include "state/message_store.h"
#include "widgets/kit/modal_layer.h"
#include "widgets/kit/view_frame.h"
#include "widgets/oskel_icons.h"
#include "widgets/settings_sections.h"

#include <QAbstractListModel>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// The delegate's size hint reports this height for each row, whatever its text, which is what lets
// the list treat its items as uniform.
constexpr int kRowHeight = 80;
constexpr int kSidePadding = 18;
constexpr int kArrowSize = 22;
constexpr int kPreviewPixels = 14;
constexpr int kDetailPixels = 12;

// `area` is in raw pixels of the 40 x 40 pixmap and may reach past its edges, which enlarges the
// glyph: -6, -6, 52, 52 spills over by 6 pixels on each side, while 6, 6, 28, 28 leaves a margin
// of 6.
QIcon glyphIcon(const QString &name, const QColor &color, const QRectF &area)
{
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    OskelIcons::paint(painter, name, area, color);
    painter.end();
    // Set after painting, so that the painter above works in raw pixels; from here on the 40
    // pixels count as 20 logical ones and stay sharp on a dense display.
    pixmap.setDevicePixelRatio(2.0);
    return QIcon(pixmap);
}

// Local midnight at the start of `day`.
Timestamp dayStart(QDate day)
{
    return Timestamp::fromMillis(QDateTime(day, QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch());
}

// The counterpart of dayStart(): the day a moment falls on in the user's time zone, so that the
// bounds of the chips and the limits of the search speak of the same days.
QDate localDate(const Timestamp &time)
{
    return QDateTime::fromMSecsSinceEpoch(time.millis(), Qt::LocalTime).date();
}

// A sender id of nothing but spaces counts as no sender, otherwise search() would take it for a
// filter. An id that passes is returned as it came, not trimmed.
std::optional<QString> nonBlank(const std::optional<QString> &id)
{
    if (!id || id->trimmed().isEmpty())
        return std::nullopt;
    return id;
}

// `text` on at most two lines of `width`, broken at words, the second one
// ending with an ellipsis when the text goes on.
QString twoLines(const QString &text, const QFont &font, int width)
{
    // Line breaks and runs of spaces in the message become single spaces, so the one newline in
    // the result can be the break made here. ResultDelegate::shown() counts lines by looking for
    // it.
    const QString flat = text.simplified();
    if (width <= 0 || flat.isEmpty())
        return flat;
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine first = layout.createLine();
    first.setLineWidth(width);
    // This line is invalid when the first one took the whole text, which is how a short text is
    // told from one that needs a break.
    QTextLine second = layout.createLine();
    QString out;
    if (!second.isValid()) {
        out = flat;
    } else {
        // The second line gets all the remaining text, not just what the layout would fit on it,
        // so that elidedText() can see that the text goes on and add the ellipsis.
        out = flat.left(first.textLength()).trimmed() + QLatin1Char('\n')
            + QFontMetrics(font).elidedText(flat.mid(second.textStart()), Qt::ElideRight, width);
    }
    layout.endLayout();
    return out;
}

} // namespace

// The results shown, newest first. A row's texts are worked out the first
// time it is asked for them (the view asks only for the rows it shows) and
// kept until the results change.
class MessageSearchResultsModel : public QAbstractListModel
{
public:
    MessageSearchResultsModel(MessageSearchSheet::MessageText preview, MessageSearchSheet::MessageText detail, QObject *parent)
        : QAbstractListModel(parent), m_preview(std::move(preview)), m_detail(std::move(detail))
    {
    }

    // Also the stem of the keys of the row's parts: message 42 gives "message-search-result-42",
    // and the delegate adds "-preview", "-detail" and "-open" to it.
    static QString keyOf(const ChatMessage &message) { return QStringLiteral("message-search-result-") + message.id(); }

    int rowCount(const QModelIndex &parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }

    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_rows.size())
            return {};
        const ChatMessage &message = *m_rows.at(index.row());
        switch (role) {
        case Qt::DisplayRole:
            return textsOf(index.row()).preview;
        case MessageSearchSheet::DetailRole:
            return textsOf(index.row()).detail;
        case Qt::AccessibleTextRole: {
            const Texts &texts = textsOf(index.row());
            return texts.preview + QStringLiteral(", ") + texts.detail;
        }
        case MessageSearchSheet::MessageIdRole:
            return message.id();
        case ItemEntries::KeyRole:
            return keyOf(message);
        default:
            return {};
        }
    }

    // Nothing changes when the same messages come again.
    void setResults(QList<ChatMessagePtr> results)
    {
        // Compares the shared pointers, not the texts. A message replaced in the store by a new
        // object therefore counts as a change and has its texts worked out again, while an
        // identical list keeps the view's scroll position and the cache.
        if (results == m_rows)
            return;
        beginResetModel();
        m_rows = std::move(results);
        // The cache is keyed by row number, so old entries would describe other messages once the
        // rows differ. It must be emptied before endResetModel(), at which the view may ask for
        // data again.
        m_texts.clear();
        endResetModel();
    }
    const QList<ChatMessagePtr> &rows() const { return m_rows; }

private:
    struct Texts
    {
        QString preview;
        QString detail;
    };
    // Fills the cache on the first request for a row. The reference points into the hash and holds
    // until another row is inserted, so callers use it at once and don't store it. Without a
    // preview function the message body is shown, and without a detail function the second line is
    // empty.
    const Texts &textsOf(int row) const
    {
        auto it = m_texts.find(row);
        if (it == m_texts.end()) {
            const ChatMessage &message = *m_rows.at(row);
            it = m_texts.insert(row, Texts{m_preview ? m_preview(message) : message.body(),
                                           m_detail ? m_detail(message) : QString()});
        }
        return *it;
    }

    MessageSearchSheet::MessageText m_preview;
    MessageSearchSheet::MessageText m_detail;
    QList<ChatMessagePtr> m_rows;
    // Mutable because data() is const and yet fills it.
    mutable QHash<int, Texts> m_texts;
};

namespace {

// Paints a result: the preview on up to two lines, the detail under it and
// a forward arrow at the end.
class ResultDelegate : public QStyledItemDelegate, public ItemParts
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem &, const QModelIndex &) const override { return QSize(240, kRowHeight); }

    static QFont previewFont(const QFont &base)
    {
        QFont font = base;
        font.setPixelSize(kPreviewPixels);
        return font;
    }
    static QFont detailFont(const QFont &base)
    {
        QFont font = base;
        font.setPixelSize(kDetailPixels);
        return font;
    }

    // The geometry and the shortened texts of one row. paint() and parts() both take them from
    // shown(), so the reported parts lie where they are drawn.
    struct Shown
    {
        QString preview;
        QRect previewRect;
        QString detail;
        QRect detailRect;
        QRect arrowRect;
    };
    Shown shown(const QStyleOptionViewItem &option, const QModelIndex &index) const
    {
        const QRect rect = option.rect;
        Shown out;
        // Worked from the right edge inwards. For a row 400 wide starting at 0, right() is 399, so
        // the arrow starts at 399 - 18 - 22 = 359 and the text gets 359 - 12 - 18 = 329 pixels,
        // starting at 18.
        out.arrowRect = QRect(rect.right() - kSidePadding - kArrowSize, rect.center().y() - kArrowSize / 2, kArrowSize, kArrowSize);
        const int width = out.arrowRect.left() - 12 - (rect.left() + kSidePadding);
        const QFont preview = previewFont(option.font);
        const QFontMetrics previewMetrics(preview);
        out.preview = twoLines(index.data(Qt::DisplayRole).toString(), preview, width);
        const int lines = out.preview.contains(QLatin1Char('\n')) ? 2 : 1;
        const int previewHeight = lines * previewMetrics.lineSpacing();
        const QFontMetrics detailMetrics(detailFont(option.font));
        const int total = previewHeight + 4 + detailMetrics.height();
        // Centres preview and detail together. With two preview lines of 17 and a detail of 15,
        // the total is 34 + 4 + 15 = 53 and the block starts (80 - 53) / 2 = 13 below the row's
        // top. A taller font can't push it closer than 6 to the top edge.
        const int top = rect.top() + std::max(6, (rect.height() - total) / 2);
        out.previewRect = QRect(rect.left() + kSidePadding, top, width, previewHeight);
        out.detail = detailMetrics.elidedText(index.data(MessageSearchSheet::DetailRole).toString(), Qt::ElideRight, width);
        // bottom() is the last pixel inside the preview, so adding 5 leaves the gap of 4 that the
        // total above reckons with.
        out.detailRect = QRect(rect.left() + kSidePadding, out.previewRect.bottom() + 5, width, detailMetrics.height());
        return out;
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const OskelThemeColors colors = settingsTheme(option.widget);
        const Shown at = shown(option, index);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (option.state & (QStyle::State_MouseOver | QStyle::State_HasFocus)) {
            QColor hover = colors.accent;
            // A focused row gets the stronger tint, also when the mouse is over it.
            hover.setAlpha(option.state & QStyle::State_HasFocus ? 36 : 20);
            painter->fillRect(option.rect, hover);
        }
        painter->setPen(colors.text);
        painter->setFont(previewFont(option.font));
        painter->drawText(at.previewRect, Qt::AlignLeft | Qt::AlignTop, at.preview);
        painter->setPen(colors.textSoft);
        painter->setFont(detailFont(option.font));
        painter->drawText(at.detailRect, Qt::AlignLeft | Qt::AlignTop, at.detail);
        // A forward arrow: the back arrow turned about.
        painter->translate(at.arrowRect.center());
        painter->scale(-1, 1);
        painter->translate(-at.arrowRect.center());
        OskelIcons::paint(*painter, QStringLiteral("arrow_back"), QRectF(at.arrowRect), colors.textSoft);
        // Ends the mirroring before the separator is drawn; the line would otherwise be flipped
        // about the arrow's centre as well.
        painter->restore();
        painter->save();
        QColor line = colors.border;
        line.setAlpha(110);
        painter->setPen(line);
        painter->drawLine(option.rect.left() + kSidePadding, option.rect.bottom(), option.rect.right() - kSidePadding,
                          option.rect.bottom());
        painter->restore();
    }

    // The preview, the detail and the arrow of a row, keyed after it.
    QList<ItemEntries::Entry> parts(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        const QString key = index.data(ItemEntries::KeyRole).toString();
        const Shown at = shown(option, index);
        return {ItemEntries::part(key + QStringLiteral("-preview"), at.previewRect, at.preview),
                ItemEntries::part(key + QStringLiteral("-detail"), at.detailRect, at.detail),
                ItemEntries::part(key + QStringLiteral("-open"), at.arrowRect, QString(), QStringLiteral("Show in conversation"), true)};
    }
};

} // namespace

// The initialisers depend on the order of the members in the header: m_inputs comes first because
// the sender, the range and the model's text functions are read from it after the move, and m_body
// comes before the list and the label that it parents.
MessageSearchSheet::MessageSearchSheet(Inputs inputs, MessageStore &messages, QWidget *parent)
    : QWidget(parent), m_inputs(std::move(inputs)), m_store(messages), m_sender(nonBlank(m_inputs.initialSenderId)),
      m_range(m_inputs.initialDateRange), m_field(new QLineEdit(this)), m_close(new QToolButton(this)),
      m_body(new QStackedWidget(this)), m_list(new QListView(m_body)), m_empty(new QLabel(m_body)),
      m_model(new MessageSearchResultsModel(m_inputs.previewText, m_inputs.resultDetail, this))
{
    setObjectName(QStringLiteral("message-search-sheet"));
    const OskelThemeColors colors = settingsTheme(this);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(kSidePadding, 16, kSidePadding, 8);
    column->setSpacing(8);

    auto *fieldRow = new QHBoxLayout;
    fieldRow->setSpacing(4);
    const QString label = QStringLiteral("Search this conversation");
    m_field->setObjectName(QStringLiteral("message-search-field"));
    m_field->setPlaceholderText(label);
    m_field->setAccessibleName(label);
    m_field->setMinimumHeight(40);
    m_field->setStyleSheet(QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 10px;"
                                          " padding: 0 8px; }")
                               .arg(colors.surfaceAlt.name(), colors.text.name(), colors.border.name()));
    m_field->addAction(glyphIcon(QStringLiteral("search"), colors.textSoft, QRectF(-6, -6, 52, 52)), QLineEdit::LeadingPosition);
    // Set before textChanged is connected. A search fired from here would reach updateFilters()
    // while m_filters doesn't exist yet; the reloadMessages() at the end runs the first search
    // with this text.
    m_field->setText(m_inputs.initialQuery);
    fieldRow->addWidget(m_field, 1);
    m_close->setObjectName(QStringLiteral("message-search-dismiss"));
    m_close->setToolTip(QStringLiteral("Close search"));
    m_close->setAccessibleName(QStringLiteral("Close search"));
    m_close->setIcon(glyphIcon(QStringLiteral("close"), colors.textSoft, QRectF(6, 6, 28, 28)));
    m_close->setIconSize(QSize(20, 20));
    m_close->setAutoRaise(true);
    m_close->setCursor(Qt::PointingHandCursor);
    fieldRow->addWidget(m_close);
    column->addLayout(fieldRow);

    // Starts with empty inputs. The first updateFilters() fills it in whatever they are, because
    // m_filtersGiven is still false.
    m_filters = new MessageSearchFiltersBar({}, this);
    column->addWidget(m_filters);

    m_list->setObjectName(QStringLiteral("message-search-results"));
    m_list->setModel(m_model);
    m_list->setItemDelegate(new ResultDelegate(m_list));
    m_list->setUniformItemSizes(true);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Rows are not selected but chosen, through the clicked and activated signals connected below.
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setMouseTracking(true);
    m_list->setCursor(Qt::PointingHandCursor);
    m_list->viewport()->setAutoFillBackground(false);
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_empty->setObjectName(QStringLiteral("message-search-empty"));
    m_empty->setAlignment(Qt::AlignCenter);
    m_empty->setWordWrap(true);
    // The label would otherwise guess whether its text is rich text.
    m_empty->setTextFormat(Qt::PlainText);
    m_empty->setFont(settingsFont(this, 14, 400));
    m_empty->setStyleSheet(QStringLiteral("color: %1;").arg(colors.textSoft.name()));
    m_body->addWidget(m_list);
    m_body->addWidget(m_empty);
    column->addWidget(m_body, 1);

    // textChanged also fires for changes made by code, which is why clearAll() raises m_clearing
    // around its own change of the field.
    connect(m_field, &QLineEdit::textChanged, this, [this] {
        if (!m_clearing)
            search();
    });
    connect(m_close, &QToolButton::clicked, this, [this] {
        // Closes without a value, which show() reports as no message chosen.
        if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
            layer->close(this);
    });
    const auto chooseAt = [this](const QModelIndex &index) {
        // The index is checked against the current rows before it is used to look up the message
        // that goes to choose().
        if (index.isValid() && index.row() < m_model->rows().size())
            choose(m_model->rows().at(index.row()));
    };
    connect(m_list, &QListView::clicked, this, chooseAt);
    // Where the platform activates items on a single click, one click sends both signals; m_chosen
    // makes the second one do nothing.
    connect(m_list, &QListView::activated, this, chooseAt);

    m_listener = m_store.messagesNotifier().addListener(this, [this] { reloadMessages(); });
    reloadMessages();
    setFocusProxy(m_field);
}

MessageSearchSheet::~MessageSearchSheet()
{
    m_store.messagesNotifier().removeListener(m_listener);
}

// show() sets the minimum height to its share of the layer, and this hint doesn't go below it. In
// a layer 1000 high the minimum is 620, so content that wants 300 still yields 620.
QSize MessageSearchSheet::sizeHint() const
{
    const QSize content = QWidget::sizeHint();
    return QSize(content.width(), std::max(minimumHeight(), content.height()));
}

QAbstractItemModel *MessageSearchSheet::resultsModel() const
{
    return m_model;
}

QList<ChatMessagePtr> MessageSearchSheet::results() const
{
    return m_model->rows();
}

QString MessageSearchSheet::emptyText() const
{
    return m_body->currentWidget() == m_empty ? m_empty->text() : QString();
}

// A blank id drops the sender filter, as no id does. The chips call this through the callback set
// in updateFilters().
void MessageSearchSheet::selectSender(std::optional<QString> senderId)
{
    m_sender = nonBlank(senderId);
    search();
}

void MessageSearchSheet::selectDateRange(std::optional<Range> range)
{
    m_range = range;
    search();
}

void MessageSearchSheet::clearAll()
{
    // clear() sends textChanged at once. Without the flag that would run a search with the old
    // sender and range still set, before the one at the end.
    m_clearing = true;
    m_field->clear();
    m_clearing = false;
    m_sender.reset();
    m_range.reset();
    search();
}

// Takes the first choice and ignores later ones, so chosen() is emitted at most once in the life
// of the sheet. The signal goes out even when the sheet is not on a modal layer; on one, the id
// also becomes the value that show() is waiting for.
void MessageSearchSheet::choose(const ChatMessagePtr &message)
{
    if (!message || m_chosen)
        return;
    m_chosen = true;
    emit chosen(message->id());
    if (ModalLayer *layer = ViewFrame::nearestModalLayer(this))
        layer->close(this, message->id());
}

void MessageSearchSheet::reloadMessages()
{
    // Who wrote in the chat and over which days change only with its
    // messages, never at a keystroke.
    m_messages = m_store.getMessagesForChat(m_inputs.chatId);
    m_people.clear();
    QSet<QString> seen;
    for (const ChatMessagePtr &message : std::as_const(m_messages)) {
        const QString id = message->senderId().trimmed();
        if (id.isEmpty() || seen.contains(id))
            continue;
        // Ids are compared after trimming, and senderLabel is asked once for each sender, not once
        // for each message.
        seen.insert(id);
        m_people.insert(id, m_inputs.senderLabel ? m_inputs.senderLabel(id) : id);
    }
    // Takes the ends of the list as the earliest and latest day, so it relies on the store giving
    // the messages oldest first, as does the reversal in searchOffLoop(). An empty chat has no
    // bounds.
    m_firstDate = m_messages.isEmpty() ? std::nullopt : std::optional<QDate>(localDate(m_messages.first()->createdAt()));
    m_lastDate = m_messages.isEmpty() ? std::nullopt : std::optional<QDate>(localDate(m_messages.last()->createdAt()));
    search();
}

void MessageSearchSheet::updateFilters()
{
    const bool hasQuery = !m_field->text().trimmed().isEmpty();
    const MessageSearchFiltersBar::Inputs &shown = m_filters->inputs();
    // Spares the bar an update at most keystrokes: going from "a" to "ab" leaves hasQuery true and
    // the rest equal. The callbacks are not compared, as they do the same thing each time.
    if (m_filtersGiven && shown.people == m_people && shown.selectedPersonId == m_sender && shown.dateRange == m_range
        && shown.hasQuery == hasQuery && shown.firstDate == m_firstDate && shown.lastDate == m_lastDate)
        return;
    m_filtersGiven = true;
    MessageSearchFiltersBar::Inputs inputs;
    inputs.people = m_people;
    inputs.selectedPersonId = m_sender;
    inputs.dateRange = m_range;
    inputs.hasQuery = hasQuery;
    inputs.firstDate = m_firstDate;
    inputs.lastDate = m_lastDate;
    // These callbacks lead back through search() into this method, so the bar can be given new
    // inputs while one of its callbacks is still running.
    inputs.onPerson = [this](std::optional<QString> id) { selectSender(std::move(id)); };
    inputs.onDateRange = [this](std::optional<Range> range) { selectDateRange(range); };
    inputs.onClearAll = [this] { clearAll(); };
    m_filters->setInputs(std::move(inputs));
}

MessageHistorySearch::Criteria MessageSearchSheet::criteria() const
{
    MessageHistorySearch::Criteria criteria;
    criteria.senderId = m_sender;
    if (m_range) {
        // Both limits are the local midnight that begins their day: for 3 to 5 May the criteria
        // hold 3 May 00:00 and 5 May 00:00.
        criteria.fromDate = dayStart(m_range->start);
        criteria.throughDate = dayStart(m_range->end);
    }
    return criteria;
}

void MessageSearchSheet::search()
{
    // Raised before anything else, so that a run already under way is out of date even when the
    // filters are now empty; its hits then can't replace the prompt.
    ++m_generation;
    updateFilters();
    // Without any filter nothing is found: no need to look.
    if (m_field->text().trimmed().isEmpty() && !m_sender && !m_range) {
        // Drops a run that was owed for filters that have since been removed.
        m_pending = false;
        showResults({});
        return;
    }
    if (m_inFlight) {
        // Several changes during one run share one follow-up. If run 5 is working while changes 6
        // and 7 arrive, its end starts a single run for 7, and 6 is never searched.
        m_pending = true;
        return;
    }
    startSearch();
}

// Reads the field and the filters as they are now, not as they were when the search was asked for,
// so a follow-up run serves the latest change.
void MessageSearchSheet::startSearch()
{
    // Set before the coroutine is created, since a QCoro task starts running at once and not when
    // it is awaited.
    m_inFlight = true;
    m_scope.start(searchOffLoop(m_generation, m_messages, m_field->text(), criteria()), QStringLiteral("search"));
}

QCoro::Task<void> MessageSearchSheet::searchOffLoop(quint64 generation, QList<ChatMessagePtr> messages, QString text,
                                                    MessageHistorySearch::Criteria criteria)
{
    // The messages are shared and never changed once published.
    QList<ChatMessagePtr> hits = co_await m_scope.guard(Async::offLoop([messages, text, criteria] {
        // The hits are turned round here, still off the event loop, to put the newest first.
        QList<ChatMessagePtr> found = MessageHistorySearch::find(messages, text, criteria);
        std::reverse(found.begin(), found.end());
        return found;
    }));
    // Back on the sheet: the flag must fall before the follow-up below, which raises it again for
    // its own run.
    m_inFlight = false;
    if (generation == m_generation)
        showResults(std::move(hits));
    // exchange() clears the debt before the new run starts, so that a change arriving during that
    // run can set it afresh.
    if (std::exchange(m_pending, false) && generation != m_generation)
        startSearch();
}

void MessageSearchSheet::showResults(QList<ChatMessagePtr> results)
{
    m_model->setResults(std::move(results));
    if (m_model->rows().isEmpty()) {
        // Tells a search that found nothing from one that had nothing to look for. The text is set
        // even if the model stayed empty, as when "No matching messages" gives way to the prompt.
        const bool filtered = !m_field->text().trimmed().isEmpty() || m_sender || m_range;
        m_empty->setText(filtered ? kNoMatches : kPrompt);
        m_body->setCurrentWidget(m_empty);
    } else {
        m_body->setCurrentWidget(m_list);
    }
}

void MessageSearchSheet::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only the first showing takes the focus; if the sheet is hidden and shown again, the focus
    // stays where the user left it.
    if (!m_focused) {
        m_focused = true;
        m_field->setFocus(Qt::OtherFocusReason);
    }
}

// Takes over `sheet`: without a layer to open it on, it is deleted here and the caller gets no
// result.
QCoro::Task<std::optional<QString>> MessageSearchSheet::show(QWidget *context, MessageSearchSheet *sheet)
{
    ModalLayer *layer = context ? ViewFrame::nearestModalLayer(context) : nullptr;
    if (!layer) {
        delete sheet;
        co_return std::nullopt;
    }
    // Must come before showSheet(), because sizeHint() reads this minimum.
    sheet->setMinimumHeight(int(layer->height() * kHeightFactor));
    // The layer gives its box the focus as it opens; the field takes it.
    QCoro::Task<QVariant> closed = layer->showSheet(sheet, true, kHeightFactor);
    sheet->m_field->setFocus(Qt::OtherFocusReason);
    const QVariant result = co_await std::move(closed);
    // The sheet is not touched after the wait; the id travels in the result. A close without a
    // value, as from the close button, arrives as an invalid one.
    if (!result.isValid() || result.toString().isEmpty())
        co_return std::nullopt;
    co_return result.toString();
}
