#include "widgets/kit/modal_layer.h"

#include "core/async/async.h"
#include "widgets/kit/motion.h"
#include "widgets/kit/oskel_theme_scope.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>

namespace {

constexpr int kMargin = 24;
constexpr int kCardRadius = 28;
constexpr int kSheetRadius = 24;

double defaultHeightFactor(ModalLayer::Kind kind)
{
    return kind == ModalLayer::Kind::Sheet ? 0.9 : 1.0;
}

} // namespace

// The dimmed ground under one layer; a click on it dismisses the layer when
// the layer allows it. Under an overlay card it also draws the card's shadow.
class ModalLayer::Barrier : public QWidget
{
public:
    Barrier(ModalLayer *layer, const Options &options) : QWidget(layer), m_layer(layer), m_options(options)
    {
        if (!options.barrierKey.isEmpty())
            setObjectName(options.barrierKey);
        setAccessibleName(options.barrierLabel);
        setFocusPolicy(Qt::NoFocus);
    }
    QPointer<Box> box;
    double progress = 1.0;
    QRect shadowRect;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        QColor dim = m_options.barrierColor;
        dim.setAlphaF(float(dim.alphaF() * progress));
        painter.fillRect(rect(), dim);
        if (m_options.framed && !shadowRect.isEmpty()) {
            // Black at 24 %, 16 px down, a blur of 36 drawn as rings that fade out.
            painter.setRenderHint(QPainter::Antialiasing);
            painter.setPen(Qt::NoPen);
            const QRectF base = QRectF(shadowRect).translated(0, 16);
            constexpr int kRings = 12;
            for (int i = kRings; i >= 1; --i) {
                const double spread = 18.0 * i / kRings;
                painter.setBrush(QColor(0, 0, 0, int(255 * 0.24 * progress / kRings)));
                painter.drawRoundedRect(base.adjusted(-spread, -spread, spread, spread), kCardRadius + spread, kCardRadius + spread);
            }
        }
    }
    void mousePressEvent(QMouseEvent *event) override;

private:
    ModalLayer *m_layer;
    Options m_options;
};

// Holds one layer's content: clipped to the card's rounded shape, or on the
// sheet's and dialog's ground.
class ModalLayer::Box : public QWidget
{
public:
    Box(ModalLayer *layer, QWidget *content, const Options &options) : QWidget(layer), m_options(options), m_content(content)
    {
        setProperty("oskelLayerBox", true);
        if (!options.boxKey.isEmpty())
            setObjectName(options.boxKey);
        if (options.scrollable) {
            auto *scroll = new QScrollArea(this);
            scroll->setFrameShape(QFrame::NoFrame);
            scroll->setWidgetResizable(true);
            scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
            makeTransparent(scroll);
            scroll->setWidget(content);
            content->setAutoFillBackground(false);
            m_child = scroll;
        } else {
            content->setParent(this);
            m_child = content;
        }
        m_child->show();
    }

    // The height the content asks for at `width`.
    int preferredHeight(int width) const
    {
        QWidget *content = m_content;
        if (!content)
            return 0;
        return std::max(0, content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height());
    }

    QWidget *content() const { return m_content; }
    const Options &options() const { return m_options; }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        m_child->setGeometry(rect());
        if (m_options.framed) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), kCardRadius, kCardRadius);
            m_child->setMask(QRegion(path.toFillPolygon().toPolygon()));
        }
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const OskelThemeColors colors = OskelThemeScope::colorsFor(this);
        if (m_options.kind == Kind::Sheet) {
            QPainterPath path;
            const QRectF r = QRectF(rect());
            path.addRoundedRect(r.adjusted(0, 0, 0, kSheetRadius), kSheetRadius, kSheetRadius);
            painter.fillPath(path, colors.surface);
        } else if (m_options.kind == Kind::Dialog) {
            painter.setPen(QPen(withOpacity(colors.border, 0.6), 1));
            painter.setBrush(colors.surface);
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kSheetRadius, kSheetRadius);
        }
    }
private:
    Options m_options;
    QPointer<QWidget> m_content;
    QWidget *m_child;
};

void ModalLayer::Barrier::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (m_options.dismissible && box)
        m_layer->closeBox(box.data());
}

namespace {

// The card's 1-pixel border, drawn over the clipped content.
class CardBorder : public QWidget
{
public:
    explicit CardBorder(QWidget *box) : QWidget(box)
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        box->installEventFilter(this);
        setGeometry(box->rect());
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Resize) {
            setGeometry(parentWidget()->rect());
            raise();
        }
        return false;
    }
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(withOpacity(OskelThemeScope::colorsFor(this).border, 0.6), 1));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCardRadius, kCardRadius);
    }
};

void setBoxOpacity(QWidget *box, double opacity)
{
    if (opacity >= 1.0) {
        box->setGraphicsEffect(nullptr);
        return;
    }
    auto *effect = qobject_cast<QGraphicsOpacityEffect *>(box->graphicsEffect());
    if (!effect) {
        effect = new QGraphicsOpacityEffect(box);
        box->setGraphicsEffect(effect);
    }
    effect->setOpacity(std::max(0.0, opacity));
}

} // namespace

ModalLayer::ModalLayer(QWidget *parent)
    : QWidget(parent)
    , m_snackBar(new QWidget(this))
    , m_snackText(new QLabel(m_snackBar))
    , m_snackAction(new QPushButton(m_snackBar))
{
    setObjectName(QStringLiteral("modalLayer"));
    m_snackBar->setObjectName(QStringLiteral("snack-bar"));
    m_snackBar->setAttribute(Qt::WA_StyledBackground);
    m_snackText->setWordWrap(true);
    m_snackAction->setObjectName(QStringLiteral("snack-bar-action"));
    m_snackAction->setFlat(true);
    m_snackAction->setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(m_snackBar);
    row->setContentsMargins(16, 12, 8, 12);
    row->setSpacing(12);
    row->addWidget(m_snackText, 1);
    row->addWidget(m_snackAction, 0, Qt::AlignVCenter);
    connect(m_snackAction, &QPushButton::clicked, this, [this] {
        auto action = std::move(m_snackOnAction);
        m_snackOnAction = {};
        finishSnackBar(SnackBarClosedReason::Action);
        if (action)
            action();
    });
    m_snackAction->hide();
    m_snackBar->hide();
    setFocusPolicy(Qt::StrongFocus);
    if (parent)
        parent->installEventFilter(this);
    updateVisibility();
}

ModalLayer::~ModalLayer()
{
    m_scope.cancel();
    auto layers = std::move(m_layers);
    m_layers.clear();
    for (auto &layer : layers)
        layer.result.complete(QVariant());
    if (m_snackDone) {
        auto done = std::move(*m_snackDone);
        m_snackDone.reset();
        done.complete(SnackBarClosedReason::Hidden);
    }
}

QCoro::Task<QVariant> ModalLayer::awaitResult(SharedFuture<QVariant> future)
{
    co_return co_await future;
}

QCoro::Task<ModalLayer::SnackBarClosedReason> ModalLayer::awaitSnack(SharedFuture<SnackBarClosedReason> future)
{
    co_return co_await future;
}

QCoro::Task<QVariant> ModalLayer::open(QWidget *content, Kind kind, int maxWidth)
{
    Options options;
    options.kind = kind;
    options.maxWidth = maxWidth;
    options.barrierColor = QColor(0, 0, 0, 140);
    return open(content, std::move(options));
}

QCoro::Task<QVariant> ModalLayer::showSheet(QWidget *content, bool dismissible, double maxHeightFactor, int maxWidth)
{
    Options options;
    options.kind = Kind::Sheet;
    options.maxWidth = maxWidth;
    options.maxHeightFactor = maxHeightFactor;
    options.dismissible = dismissible;
    options.transitionMs = 240;
    options.scrollable = true;
    options.boxKey = QStringLiteral("modal-sheet");
    options.barrierKey = QStringLiteral("modal-barrier");
    return open(content, std::move(options));
}

QCoro::Task<QVariant> ModalLayer::showDialog(QWidget *content, bool dismissible, int maxWidth)
{
    Options options;
    options.kind = Kind::Dialog;
    options.maxWidth = maxWidth;
    options.dismissible = dismissible;
    options.transitionMs = 150;
    options.scrollable = true;
    options.boxKey = QStringLiteral("modal-dialog");
    options.barrierKey = QStringLiteral("modal-barrier");
    return open(content, std::move(options));
}

QCoro::Task<QVariant> ModalLayer::open(QWidget *content, Options options)
{
    auto *barrier = new Barrier(this, options);
    auto *box = new Box(this, content, options);
    barrier->box = box;
    if (options.framed)
        new CardBorder(box);
    m_layers.push_back(Layer{content, box, barrier, options, Completer<QVariant>()});
    auto future = m_layers.back().result.future();
    barrier->show();
    box->show();
    updateVisibility();
    relayout();
    QPointer<Box> boxGuard = box;
    QPointer<Barrier> barrierGuard = barrier;
    auto *animation = new ClockAnimation(box);
    animation->start(options.transitionMs, &Motion::easeOutCubic, [this, boxGuard, barrierGuard, options](double p) {
        if (boxGuard && barrierGuard)
            layoutLayer(boxGuard, barrierGuard, options, p);
    });
    box->setFocus();
    Q_EMIT layersChanged();
    return awaitResult(future);
}

bool ModalLayer::close(QWidget *content, QVariant result)
{
    if (m_layers.empty())
        return false;
    auto it = m_layers.end() - 1;
    if (content) {
        it = std::find_if(m_layers.begin(), m_layers.end(), [content](const Layer &l) { return l.content == content; });
        if (it == m_layers.end())
            return false;
    }
    return closeAt(it, std::move(result));
}

bool ModalLayer::closeBox(const QWidget *box, QVariant result)
{
    auto it = std::find_if(m_layers.begin(), m_layers.end(), [box](const Layer &l) { return l.box == box; });
    if (it == m_layers.end())
        return false;
    return closeAt(it, std::move(result));
}

bool ModalLayer::closeAt(std::vector<Layer>::iterator it, QVariant result)
{
    Layer layer = std::move(*it);
    m_layers.erase(it);
    layer.result.complete(result);
    QPointer<Box> box = layer.box;
    QPointer<Barrier> barrier = layer.barrier;
    if (box)
        box->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (barrier)
        barrier->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto finish = [this, box, barrier] {
        if (box)
            box->deleteLater();
        if (barrier)
            barrier->deleteLater();
        --m_leaving;
        updateVisibility();
    };
    ++m_leaving;
    if (box && barrier && layer.options.transitionMs > 0 && !Motion::animationsDisabled()) {
        auto *animation = new ClockAnimation(box);
        const Options options = layer.options;
        animation->start(
            options.transitionMs, [](double t) { return 1 - Motion::easeInCubic(t); },
            [this, box, barrier, options](double p) {
                if (box && barrier)
                    layoutLayer(box, barrier, options, p);
            },
            finish);
    } else {
        if (box)
            box->hide();
        if (barrier)
            barrier->hide();
        finish();
    }
    updateVisibility();
    relayout();
    Q_EMIT layersChanged();
    return true;
}

QWidget *ModalLayer::topLayer() const
{
    return m_layers.empty() ? nullptr : m_layers.back().box.data();
}

QStringList ModalLayer::layerNames() const
{
    QStringList names;
    for (const auto &layer : m_layers) {
        switch (layer.options.kind) {
        case Kind::Card:
            names << layer.options.routeName.value_or(QString());
            break;
        case Kind::Sheet:
            names << QStringLiteral("sheet");
            break;
        case Kind::Dialog:
            names << QStringLiteral("dialog");
            break;
        }
    }
    return names;
}

std::optional<QString> ModalLayer::cardRouteName() const
{
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it) {
        if (it->options.kind == Kind::Card)
            return it->options.routeName.value_or(QString());
    }
    return std::nullopt;
}

bool ModalLayer::isLayerBox(const QWidget *widget)
{
    return widget && widget->property("oskelLayerBox").toBool();
}

QCoro::Task<ModalLayer::SnackBarClosedReason> ModalLayer::showSnackBar(const QString &text, qint64 durationMs)
{
    return showSnackBar(text, QString(), {}, durationMs);
}

QCoro::Task<ModalLayer::SnackBarClosedReason> ModalLayer::showSnackBar(const QString &text, const QString &actionLabel,
                                                                       std::function<void()> onAction, qint64 durationMs)
{
    finishSnackBar(SnackBarClosedReason::Replaced);
    const OskelThemeColors colors = OskelThemeScope::colorsFor(this);
    m_snackBar->setStyleSheet(QStringLiteral("QWidget#snack-bar { background: %1; border: 1px solid %2; border-radius: 14px; }"
                                             "QLabel { color: %3; background: transparent; border: none; }"
                                             "QPushButton#snack-bar-action { color: %4; background: transparent; border: none;"
                                             " font-weight: 700; padding: 6px 10px; }")
                                  .arg(colors.surfaceAlt.name(), withOpacity(colors.border, 0.6).name(QColor::HexArgb),
                                       colors.text.name(), colors.accent.name()));
    m_snackText->setText(text);
    m_snackAction->setText(actionLabel);
    m_snackAction->setVisible(!actionLabel.isEmpty());
    m_snackOnAction = std::move(onAction);
    m_snackDone.emplace();
    auto future = m_snackDone->future();
    m_snackBar->show();
    updateVisibility();
    relayout();
    m_scope.start(expireSnackBar(++m_snackGeneration, durationMs), QStringLiteral("snack_bar_expiry"));
    Q_EMIT snackBarShown(text);
    return awaitSnack(future);
}

void ModalLayer::postSnackBar(const QString &text, qint64 durationMs)
{
    m_scope.start(
        [](QCoro::Task<SnackBarClosedReason> shown) -> QCoro::Task<void> { co_await std::move(shown); }(
            showSnackBar(text, durationMs)),
        QStringLiteral("snack_bar"));
}

void ModalLayer::hideSnackBar()
{
    finishSnackBar(SnackBarClosedReason::Hidden);
}

void ModalLayer::finishSnackBar(SnackBarClosedReason reason)
{
    if (!m_snackDone)
        return;
    ++m_snackGeneration;
    auto done = std::move(*m_snackDone);
    m_snackDone.reset();
    m_snackOnAction = {};
    m_snackBar->hide();
    m_snackText->clear();
    updateVisibility();
    done.complete(reason);
}

QString ModalLayer::snackBarText() const
{
    return m_snackBar->isVisibleTo(this) ? m_snackText->text() : QString();
}

QCoro::Task<void> ModalLayer::expireSnackBar(quint64 generation, qint64 durationMs)
{
    co_await m_scope.delay(durationMs);
    if (m_snackGeneration != generation)
        co_return;
    finishSnackBar(SnackBarClosedReason::Timeout);
}

void ModalLayer::updateVisibility()
{
    const bool covering = !m_layers.empty() || m_leaving > 0;
    // Without a card, sheet or dialog the layer must not swallow clicks meant
    // for the page below the snack bar.
    setAttribute(Qt::WA_TransparentForMouseEvents, !covering);
    setVisible(covering || m_snackBar->isVisibleTo(this));
    if (isVisible())
        raise();
}

void ModalLayer::layoutLayer(Box *box, Barrier *barrier, const Options &options, double progress)
{
    const QRect area = rect();
    barrier->setGeometry(area);
    const double factor = options.maxHeightFactor > 0 ? options.maxHeightFactor : defaultHeightFactor(options.kind);
    QRect target;
    switch (options.kind) {
    case Kind::Card: {
        const int width = std::max(0, std::min(options.maxWidth, area.width() - 2 * kMargin));
        const int maxHeight = std::max(0, std::min(int(area.height() * factor), area.height() - 2 * kMargin));
        const int height = std::min(box->preferredHeight(width), maxHeight);
        target = QRect((area.width() - width) / 2, (area.height() - height) / 2, width, height);
        // Enters from 98.5 % of its size.
        const double scale = 0.985 + 0.015 * progress;
        const QSize scaled(int(width * scale + 0.5), int(height * scale + 0.5));
        box->setGeometry(QRect(QPoint(target.center().x() - scaled.width() / 2 + 1, target.center().y() - scaled.height() / 2 + 1),
                               scaled));
        if (progress >= 1.0)
            box->setGeometry(target);
        break;
    }
    case Kind::Sheet: {
        const int width = std::max(0, std::min(options.maxWidth, area.width()));
        const int maxHeight = std::max(0, int(area.height() * factor));
        const int height = std::min(box->preferredHeight(width), maxHeight);
        target = QRect((area.width() - width) / 2, area.height() - height, width, height);
        box->setGeometry(target.translated(0, int((1 - progress) * height)));
        break;
    }
    case Kind::Dialog: {
        const int width = std::max(0, std::min(options.maxWidth, area.width() - 2 * 40));
        const int maxHeight = std::max(0, std::min(int(area.height() * factor), area.height() - 2 * kMargin));
        const int height = std::min(box->preferredHeight(width), maxHeight);
        target = QRect((area.width() - width) / 2, (area.height() - height) / 2, width, height);
        box->setGeometry(target);
        break;
    }
    }
    barrier->progress = progress;
    barrier->shadowRect = target;
    setBoxOpacity(box, options.transitionMs > 0 ? progress : 1.0);
    barrier->update();
}

void ModalLayer::relayout()
{
    if (QWidget *host = parentWidget())
        setGeometry(host->rect());
    for (const auto &layer : m_layers) {
        if (!layer.box || !layer.barrier)
            continue;
        layer.barrier->raise();
        layer.box->raise();
        if (auto *animation = layer.box->findChild<ClockAnimation *>(); animation && animation->isRunning())
            continue;
        layoutLayer(layer.box, layer.barrier, layer.options, 1.0);
    }
    if (m_snackBar->isVisibleTo(this)) {
        const QRect area = rect();
        const int width = std::min(560, std::max(0, area.width() - 40));
        const int height = m_snackBar->layout()->heightForWidth(width) > 0 ? m_snackBar->layout()->heightForWidth(width)
                                                                              : m_snackBar->sizeHint().height();
        m_snackBar->setGeometry((area.width() - width) / 2, area.height() - height - 16, width, height);
        m_snackBar->raise();
    }
}

bool ModalLayer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        relayout();
    return QWidget::eventFilter(watched, event);
}

void ModalLayer::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && !m_layers.empty() && m_layers.back().options.dismissible) {
        close();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}
