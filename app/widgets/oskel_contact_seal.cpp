/*
 * Draws a contact card with an avatar ring, a QR code, a name and an optional subtitle, above a
 * grid of tiles for choosing among four colour styles. The constructor picks one palette and
 * builds the column, the card and the picker, which share the seal's parameters and the static
 * palettes by reference. Sizes follow from resize events: the card's width sets the side of the QR
 * stage, which recreates the code, and the picker's width sets the tiles. A click on a tile is
 * reported through onPresetChanged and does not recolour the seal by itself.
 */
#include "widgets/oskel_contact_seal.h"

#include "widgets/oskel_qr_code.h"
#include "widgets/settings_sections.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <cmath>

namespace {

// The colours fill the palette by position and share one type, so two swapped arguments would
// still compile. QColor ignores the alpha byte of a QRgb, which makes the six-digit values opaque.
OskelContactSeal::Palette makePalette(QRgb cardTop, QRgb cardMiddle, QRgb cardBottom, QRgb highlight, QRgb ringEnd, QRgb idleBorder,
                                  QRgb nameText, QRgb captionText, QRgb checkIcon, QRgb avatarGround, QRgb qrModule, QRgb qrFrame,
                                  QRgb qrAccent, QRgb qrCore, QRgb glow)
{
    return {QColor(cardTop),    QColor(cardMiddle),  QColor(cardBottom), QColor(highlight),    QColor(ringEnd),
            QColor(idleBorder), QColor(nameText),    QColor(captionText), QColor(checkIcon),  QColor(avatarGround),
            QColor(qrModule),   QColor(qrFrame),     QColor(qrAccent),   QColor(qrCore),      QColor(glow)};
}

// Replaces the colour's alpha instead of multiplying it; alpha runs from 0 to 1.
QColor withAlpha(QColor color, qreal alpha)
{
    color.setAlphaF(float(alpha));
    return color;
}

// The colour is set through the label's palette, and the font is worked out from the parent. The
// key becomes the object name by which the label can be found.
QLabel *textLabel(QWidget *parent, const QString &key, const QString &text, qreal pixels, int weight, const QColor &color, bool wrap)
{
    auto *label = new QLabel(text, parent);
    label->setObjectName(key);
    label->setFont(settingsFont(parent, pixels, weight));
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setWordWrap(wrap);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    return label;
}

// One line, cut with an ellipsis to `width`.
void elideInto(QLabel *label, const QString &text, int width)
{
    // Callers pass the full text each time, not what the label shows now, so that a widened label
    // gets its lost characters back. A negative width counts as 0.
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideRight, std::max(0, width)));
}

} // namespace

// The palettes are function statics that live until the program ends, which is what lets the
// widgets below keep plain references to them.
const OskelContactSeal::Palette &OskelContactSeal::paletteOf(OskelContactSealPreset preset)
{
    static const Palette obsidian = makePalette(0x16161A, 0x23202A, 0x2C2032, 0xF1E8FF, 0x8D6BFF, 0x65556F, 0xFFFBFF, 0xD2C7DA, 0x19151E,
                                            0x211A29, 0x1C0D2B, 0x3A1856, 0xD8AA4A, 0xB66DFF, 0x8D6BFF);
    static const Palette neon = makePalette(0x0B1820, 0x102E38, 0x132841, 0x94F1FF, 0x58C77A, 0x367384, 0xF2FCFF, 0xC4E7EE, 0x06151A,
                                        0x08222A, 0x06405F, 0x07587B, 0xD9B45C, 0x7EEBFF, 0x69DCEB);
    static const Palette rose = makePalette(0x241018, 0x3B1829, 0x4A1E2B, 0xFFC3D6, 0xE95E82, 0x8B5062, 0xFFF8FA, 0xF0C8D3, 0x2B0D17,
                                        0x35111F, 0x6A1638, 0x8B2450, 0xDCA755, 0xFF8EC0, 0xFF7299);
    static const Palette signal = makePalette(0x071A16, 0x153129, 0x28321F, 0xF7D06F, 0x3FE0BD, 0x4B8172, 0xF4FFFB, 0xCDECE4, 0x1B1708,
                                          0x0C241F, 0x064B40, 0x086354, 0xD8B65B, 0x63F0CF, 0x3FE0BD);
    switch (preset) {
    case OskelContactSealPreset::obsidian:
        return obsidian;
    case OskelContactSealPreset::neon:
        return neon;
    case OskelContactSealPreset::rose:
        return rose;
    case OskelContactSealPreset::signal:
        return signal;
    }
    // Reached for a value outside the enumerators, so that a reference can still be returned.
    return obsidian;
}

// These lower-case names serve as keys: presetNamed() matches against them and the style tiles
// build their object names from them, so renaming one breaks both uses.
QString OskelContactSeal::valueName(OskelContactSealPreset preset)
{
    switch (preset) {
    case OskelContactSealPreset::obsidian:
        return QStringLiteral("obsidian");
    case OskelContactSealPreset::neon:
        return QStringLiteral("neon");
    case OskelContactSealPreset::rose:
        return QStringLiteral("rose");
    case OskelContactSealPreset::signal:
        return QStringLiteral("signal");
    }
    return {};
}

// The match is exact and case-sensitive: "neon" finds a preset, "Neon" gives nullopt.
std::optional<OskelContactSealPreset> OskelContactSeal::presetNamed(const QString &name)
{
    for (OskelContactSealPreset preset : kPresets)
        if (valueName(preset) == name)
            return preset;
    return std::nullopt;
}

QString OskelContactSeal::shortName(OskelContactSealPreset preset)
{
    QString name = valueName(preset);
    // Indexing needs a non-empty name, so the preset must be one of the four that valueName()
    // knows.
    name[0] = name[0].toUpper();
    return name;
}

QString OskelContactSeal::displayLabel(OskelContactSealPreset preset)
{
    return shortName(preset) + QStringLiteral(" Marsk");
}

// Takes 14 px off the offered width and keeps the result between 202 and 270. A width of 250 gives
// 236, 216 or less gives 202, and 284 or more gives 270. NaN and infinity are replaced first,
// because NaN would pass through the clamp and has no defined conversion to int; 320 ends up at
// 270.
int OskelContactSeal::stageSide(qreal offeredWidth)
{
    if (std::isnan(offeredWidth) || std::isinf(offeredWidth))
        offeredWidth = 320;
    return int(std::clamp(offeredWidth - 14, 202.0, 270.0));
}

int OskelContactSeal::gridWidth(int offeredWidth)
{
    return std::min(offeredWidth, 286);
}

// The avatar ring: a gradient circle with a dark disc holding the avatar.
class OskelContactSeal::SealAvatar : public QWidget
{
public:
    // Takes the avatar over as a child, so it is deleted with the ring. It must already have its
    // final size, since centring happens once, here: a 40 px avatar lands at 4, 4. Without an
    // avatar the dark disc stays empty.
    SealAvatar(const Palette &palette, QWidget *avatar, QWidget *parent) : QWidget(parent), m_palette(palette)
    {
        setObjectName(QStringLiteral("oskel-contact-seal-avatar"));
        setFixedSize(48, 48);
        if (avatar) {
            avatar->setParent(this);
            avatar->move((48 - avatar->width()) / 2, (48 - avatar->height()) / 2);
            // setParent() hides a widget, so it has to be shown again.
            avatar->show();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withAlpha(m_palette.highlight, 0.24 * 0.5));
        // Centred 1 px lower than the ring, which is painted next and covers nearly all of this
        // circle.
        p.drawEllipse(QRectF(0.5, 1.5, 47, 47));
        QLinearGradient ring(0, 0, 48, 0);
        ring.setColorAt(0, m_palette.highlight);
        ring.setColorAt(1, m_palette.ringEnd);
        p.setBrush(ring);
        p.drawEllipse(QRectF(0, 0, 48, 48));
        p.setBrush(m_palette.avatarGround);
        p.setPen(QPen(withAlpha(Qt::white, 0.18), 1));
        // The disc's 1 px outline starts 2 px in from the edge, leaving a 2 px band of the
        // gradient visible as the ring.
        p.drawEllipse(QRectF(2.5, 2.5, 43, 43));
    }

private:
    const Palette &m_palette;
};

// The white QR stage, sized from the width offered to it.
class OskelContactSeal::QrPanel : public QWidget
{
public:
    QrPanel(const OskelContactSeal::Params &params, const Palette &palette, QWidget *parent)
        : QWidget(parent), m_params(params), m_palette(palette)
    {
        setObjectName(QStringLiteral("oskel-contact-seal-qr-stage"));
        setAccessibleName(QStringLiteral("Oskel Contact Seal QR"));
        // Infinity yields the largest stage, 270, so a code exists before the card's first resize
        // event supplies a real width.
        setSide(stageSide(std::numeric_limits<qreal>::infinity()));
    }

    // Recreates the QR widget for the new side. The card calls this on every resize, so the early
    // return spares that work when the side is unchanged, for example when just the height
    // differs.
    void setSide(int side)
    {
        if (side == m_side)
            return;
        // Stored before updateGeometry(), as sizeHint() reports m_side to the layout.
        m_side = side;
        // The stage follows the card's width, so it asks no more than the
        // smallest stage of the card's width.
        setMinimumSize(202, side);
        setMaximumSize(side, side);
        updateGeometry();
        // On the first call the pointer is null, and deleting null does nothing.
        delete m_code;
        OskelQrCode::Params qr;
        qr.data = m_params.payload;
        // Leaves 6 px on each side, matching the move() below: a stage of 270 holds a code of 258.
        qr.size = side - 12;
        qr.moduleColor = m_palette.qrModule;
        qr.frameColor = m_palette.qrFrame;
        qr.coreColor = m_palette.qrCore;
        qr.accentColor = m_palette.qrAccent;
        qr.backgroundColor = Qt::white;
        m_code = new OskelQrCode(qr, this);
        m_code->setObjectName(QStringLiteral("oskel-contact-seal-qr"));
        m_code->move(6, 6);
        // Clipped to the stage's inner corner radius.
        QPainterPath clip;
        // The radius of 24 is the stage's 30 less the 6 px inset, so both curves run parallel.
        clip.addRoundedRect(QRectF(0, 0, qr.size, qr.size), 24, 24);
        m_code->setMask(QRegion(clip.toFillPolygon().toPolygon()));
        // A child created after its parent became visible stays hidden until it is shown
        // explicitly.
        m_code->show();
    }
    int side() const { return m_side; }
    QSize sizeHint() const override { return QSize(m_side, m_side); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(m_palette.qrAccent, 1.8));
        p.setBrush(Qt::white);
        // The inset of 0.9 is half the pen width, which keeps the whole border inside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.9, 0.9, -0.9, -0.9), 30, 30);
    }

private:
    // Refers to the parameters held by the seal, so the seal has to outlive any call of setSide().
    const OskelContactSeal::Params &m_params;
    const Palette &m_palette;
    int m_side = 0;
    QPointer<OskelQrCode> m_code;
};

// Stacks the avatar, the QR stage and the texts, and refits them to its own width in
// resizeEvent(). The labels may hold shortened text, so the full name and subtitle are kept beside
// them.
class OskelContactSeal::ContactQrCard : public QWidget
{
public:
    ContactQrCard(OskelContactSeal &seal, const Palette &palette, QWidget *parent) : QWidget(parent), m_palette(palette)
    {
        setObjectName(QStringLiteral("oskel-contact-seal-card"));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(16, 16, 16, 14);
        layout->setSpacing(10);
        layout->addWidget(new SealAvatar(palette, seal.m_params.avatar, this), 0, Qt::AlignHCenter);
        m_panel = new QrPanel(seal.m_params, palette, this);
        layout->addWidget(m_panel, 0, Qt::AlignHCenter);
        m_name = textLabel(this, QStringLiteral("oskel-contact-seal-name"), seal.shownName(), 22, 900, palette.nameText, true);
        layout->addWidget(m_name);
        const QString subtitle = seal.shownSubtitle();
        // Without a subtitle no label is made, which also avoids an empty line and its spacing;
        // m_subtitle then stays null and resizeEvent() skips it.
        if (!subtitle.isEmpty()) {
            m_subtitleText = subtitle;
            m_subtitle = textLabel(this, QStringLiteral("oskel-contact-seal-subtitle"), subtitle, 12, 700, palette.captionText, false);
            layout->addWidget(m_subtitle);
        }
        layout->addWidget(textLabel(this, QStringLiteral("oskel-contact-seal-caption"), QStringLiteral("Oskel Contact Seal"), 12, 800,
                                    palette.captionText, false));
        m_nameText = seal.shownName();
    }

    QrPanel *panel() const { return m_panel; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The 32 px are the layout's left and right margins of 16 each. A card 272 px wide leaves
        // 240, which gives a stage of 226.
        const int inner = event->size().width() - 32;
        m_panel->setSide(stageSide(inner));
        // The name takes at most two lines, cut with an ellipsis.
        const QFontMetrics metrics = m_name->fontMetrics();
        QString name = m_nameText;
        // The very tall rectangle lets the text wrap freely, so the returned height tells how many
        // lines it needs at this width.
        const QRect two = metrics.boundingRect(QRect(0, 0, std::max(1, inner), 10000), Qt::TextWordWrap, name);
        if (two.height() > 2 * metrics.lineSpacing())
            name = metrics.elidedText(name, Qt::ElideRight, std::max(0, 2 * inner - metrics.averageCharWidth() * 2));
        m_name->setText(name);
        // The cut above is an estimate, because wrapping at words wastes part of a line. This
        // limit holds the label to two lines, plus 2 px of slack, even if the text still wraps
        // further.
        m_name->setMaximumHeight(2 * metrics.lineSpacing() + 2);
        if (m_subtitle)
            elideInto(m_subtitle, m_subtitleText, inner);
        QWidget::resizeEvent(event);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QLinearGradient gradient(box.topLeft(), box.bottomRight());
        gradient.setColorAt(0, m_palette.cardTop);
        gradient.setColorAt(0.5, m_palette.cardMiddle);
        gradient.setColorAt(1, m_palette.cardBottom);
        p.setBrush(gradient);
        p.setPen(QPen(withAlpha(m_palette.qrAccent, 0.62), 1));
        p.drawRoundedRect(box, 26, 26);
        // The stage's dark drop shadow.
        const QRectF stage = QRectF(m_panel->geometry());
        p.setPen(Qt::NoPen);
        // Eight faint layers overlap most next to the stage and least at the outer edge, which
        // makes the shadow fade outwards. Each is shifted 5 px down: the widest reaches 13 px
        // below the stage but 3 px above it. The radius grows with i so the corners keep their
        // shape, and the stage, being a child, is painted on top.
        for (int i = 8; i >= 1; --i) {
            p.setBrush(QColor(0, 0, 0, 7));
            p.drawRoundedRect(stage.adjusted(-i, -i + 5, i, i + 5), 30 + i, 30 + i);
        }
    }

private:
    const Palette &m_palette;
    QrPanel *m_panel;
    QLabel *m_name;
    QLabel *m_subtitle = nullptr;
    QString m_nameText;
    QString m_subtitleText;
};

// The small decorative QR of a style tile: the same pattern for every payload.
class OskelContactSeal::MiniQrSwatch : public QWidget
{
public:
    MiniQrSwatch(const Palette &palette, QWidget *parent) : QWidget(parent), m_palette(palette)
    {
        setObjectName(QStringLiteral("oskel-contact-seal-style-swatch"));
        setFixedSize(38, 32);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(withAlpha(Qt::white, 0.7), 1));
        p.setBrush(Qt::white);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
        // One cell of a grid nine columns wide, about 4.22 px at a width of 38. The same unit is
        // used vertically, so the dots stay round.
        const qreal k = width() / 9.0;
        static const int dots[16][2] = {{1, 1}, {2, 1}, {7, 1}, {1, 2}, {7, 2}, {1, 6}, {2, 6}, {1, 7},
                                        {4, 3}, {5, 3}, {3, 4}, {6, 4}, {4, 5}, {7, 6}, {5, 7}, {7, 7}};
        p.setPen(Qt::NoPen);
        p.setBrush(m_palette.qrModule);
        // Entries are column and row; adding 0.5 moves to the middle of the cell, so {4, 3} is
        // drawn at about 19, 14.8.
        for (const auto &dot : dots)
            p.drawEllipse(QPointF((dot[0] + 0.5) * k, (dot[1] + 0.5) * k), 0.32 * k, 0.32 * k);
        // Three corners carry eyes, as the finder patterns of a QR code do. They are drawn after
        // the dots and cover those beneath; each ring spans 0.61 to 1.19 cells from its centre.
        const QPointF eyes[3] = {{2 * k, 2 * k}, {7 * k, 2 * k}, {2 * k, 7 * k}};
        for (const QPointF &eye : eyes) {
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(m_palette.qrFrame, 0.58 * k));
            p.drawEllipse(eye, 0.9 * k, 0.9 * k);
            p.setPen(Qt::NoPen);
            p.setBrush(m_palette.qrAccent);
            p.drawEllipse(eye, 0.28 * k, 0.28 * k);
        }
    }

private:
    const Palette &m_palette;
};

// One style tile, drawn in its own style's palette.
class OskelContactSeal::StyleChoice : public QAbstractButton
{
public:
    // The selected state is fixed at construction: it decides the border, the object name and
    // whether a check badge exists. Showing another selection takes new tiles.
    StyleChoice(OskelContactSealPreset value, bool selected, std::function<void(OskelContactSealPreset)> onChosen, QWidget *parent)
        : QAbstractButton(parent), m_value(value), m_selected(selected), m_palette(paletteOf(value))
    {
        const QString name = valueName(value);
        setObjectName(QStringLiteral("oskel-contact-seal-style-") + name);
        setAccessibleName(shortName(value) + QStringLiteral(" style"));
        setCheckable(true);
        setChecked(selected);
        setCursor(Qt::PointingHandCursor);
        m_box = new Box(*this, this);
        m_box->setObjectName(QStringLiteral("oskel-contact-seal-style-%1-%2").arg(name, selected ? QStringLiteral("selected") : QStringLiteral("idle")));
        // The box covers the whole button, so mouse events have to pass through it to reach the
        // button.
        m_box->setAttribute(Qt::WA_TransparentForMouseEvents);
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(m_box);
        auto *inner = new QVBoxLayout(m_box);
        inner->setContentsMargins(7, 7, 7, 8);
        inner->setSpacing(6);
        m_swatch = new MiniQrSwatch(m_palette, m_box);
        inner->addWidget(m_swatch, 0, Qt::AlignHCenter);
        m_label = textLabel(m_box, QStringLiteral("oskel-contact-seal-style-label"), displayLabel(value), 12, 900, m_palette.nameText, false);
        inner->addWidget(m_label);
        if (selected) {
            // The badge stays out of the layout because it overlaps the swatch's corner; Box
            // positions it by hand.
            m_badge = new CheckBadge(m_palette, m_box);
            m_badge->setObjectName(QStringLiteral("oskel-contact-seal-style-check"));
        }
        // The checked mark is put back to m_selected before reporting, as a click is a request and
        // not yet a change. A click on the tile already selected is reported too.
        connect(this, &QAbstractButton::clicked, this, [this, onChosen]() {
            setChecked(m_selected);
            if (onChosen)
                onChosen(m_value);
        });
    }

    bool isSelected() const { return m_selected; }
    const Palette &tilePalette() const { return m_palette; }

protected:
    // QAbstractButton leaves painting pure virtual, so an override is required; the visible tile
    // is painted by Box.
    void paintEvent(QPaintEvent *) override { }
    // The base version would toggle the checked state on each click, before the handler runs.
    void nextCheckState() override { }
    void resizeEvent(QResizeEvent *event) override
    {
        QAbstractButton::resizeEvent(event);
        // The 14 px are the box's side margins of 7 each, so a tile of 138 gives the label 124.
        elideInto(m_label, displayLabel(m_value), event->size().width() - 14);
    }

private:
    class CheckBadge : public QWidget
    {
    public:
        CheckBadge(const Palette &palette, QWidget *parent) : QWidget(parent), m_palette(palette) { setFixedSize(18, 18); }

    protected:
        void paintEvent(QPaintEvent *) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(QPen(Qt::white, 1.5));
            p.setBrush(m_palette.highlight);
            // The 0.75 inset is half the pen width, so the white rim ends exactly at the edge of
            // the 18 px badge.
            p.drawEllipse(QRectF(0.75, 0.75, 16.5, 16.5));
            // A rounded check mark, 13 px.
            QPainterPath check;
            check.moveTo(4.6, 9.2);
            check.lineTo(7.6, 12.0);
            check.lineTo(13.4, 6.2);
            p.setPen(QPen(m_palette.checkIcon, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            p.setBrush(Qt::NoBrush);
            p.drawPath(check);
        }

    private:
        const Palette &m_palette;
    };

    // Paints the tile's body and keeps the badge in place. It reads the selection, palette and
    // swatch from its StyleChoice, which owns it.
    class Box : public QWidget
    {
    public:
        Box(StyleChoice &choice, QWidget *parent) : QWidget(parent), m_choice(choice) { }

    protected:
        void resizeEvent(QResizeEvent *event) override
        {
            QWidget::resizeEvent(event);
            placeBadge();
        }
        // The layout may have moved the swatch while the box was hidden, so the badge is placed
        // again on showing.
        void showEvent(QShowEvent *) override { placeBadge(); }
        void paintEvent(QPaintEvent *) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const Palette &palette = m_choice.m_palette;
            // The selected tile gets a 2 px highlight border, others 1 px; insetting by half of it
            // keeps the stroke inside the box.
            const qreal border = m_choice.m_selected ? 2 : 1;
            const QRectF box = QRectF(rect()).adjusted(border / 2, border / 2, -border / 2, -border / 2);
            QLinearGradient gradient(box.topLeft(), box.bottomRight());
            gradient.setColorAt(0, palette.cardTop);
            gradient.setColorAt(1, palette.cardBottom);
            p.setBrush(gradient);
            p.setPen(QPen(m_choice.m_selected ? palette.highlight : palette.idleBorder, border));
            p.drawRoundedRect(box, 16, 16);
        }

    private:
        void placeBadge()
        {
            if (!m_choice.m_badge)
                return;
            const QRect swatch = m_choice.m_swatch->geometry();
            // QRect::right() is one less than the true edge, hence the + 1. The badge sticks out 5
            // px past the swatch's top right corner: with the swatch at 50, 7 and 38 px wide, it
            // goes to x = 87 + 1 + 5 - 18 = 75 and y = 2.
            m_choice.m_badge->move(swatch.right() + 1 + 5 - 18, swatch.top() - 5);
            m_choice.m_badge->raise();
        }
        StyleChoice &m_choice;
    };

    OskelContactSealPreset m_value;
    bool m_selected;
    const Palette &m_palette;
    Box *m_box;
    MiniQrSwatch *m_swatch;
    QLabel *m_label;
    // Stays null on idle tiles, which placeBadge() checks for.
    CheckBadge *m_badge = nullptr;
};

// Lays out a caption over a two by two grid of tiles and keeps the tiles in m_tiles, so that
// resizeEvent() can give them equal widths.
class OskelContactSeal::StylePicker : public QWidget
{
public:
    StylePicker(const OskelContactSeal::Params &params, QWidget *parent) : QWidget(parent)
    {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        layout->addWidget(textLabel(this, QStringLiteral("oskel-contact-seal-style-caption"), QStringLiteral("Style"), 14, 900,
                                    withAlpha(Qt::white, 0.88), false));
        m_grid = new QWidget(this);
        m_grid->setObjectName(QStringLiteral("oskel-contact-seal-style-grid"));
        auto *rows = new QVBoxLayout(m_grid);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(10);
        // The tiles come from this table and not from kPresets, so a new preset needs a place here
        // as well as in valueName() and paletteOf().
        const OskelContactSealPreset order[2][2] = {{OskelContactSealPreset::obsidian, OskelContactSealPreset::neon},
                                                    {OskelContactSealPreset::rose, OskelContactSealPreset::signal}};
        const QString rowKeys[2] = {QStringLiteral("oskel-contact-seal-style-row-top"), QStringLiteral("oskel-contact-seal-style-row-bottom")};
        for (int r = 0; r < 2; ++r) {
            auto *row = new QWidget(m_grid);
            row->setObjectName(rowKeys[r]);
            auto *h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(10);
            for (OskelContactSealPreset value : order[r]) {
                auto *tile = new StyleChoice(value, value == params.preset, params.onPresetChanged, row);
                m_tiles.append(tile);
                h->addWidget(tile);
            }
            rows->addWidget(row);
        }
        layout->addWidget(m_grid, 0, Qt::AlignHCenter);
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        // The grid stops growing at 286 px. Two tiles share it with the 10 px gap between them:
        // 286 gives 138 each, and a picker 250 px wide gives 120 each.
        const int grid = gridWidth(event->size().width());
        m_grid->setFixedWidth(grid);
        for (StyleChoice *tile : m_tiles)
            tile->setFixedWidth((grid - 10) / 2);
        QWidget::resizeEvent(event);
    }

private:
    QWidget *m_grid;
    QList<StyleChoice *> m_tiles;
};

namespace {

// The seal's column: it draws the card's two shadows, a dark one and one in
// the style's glow colour, behind the card.
class SealColumn : public QWidget
{
public:
    SealColumn(const OskelContactSeal::Palette &palette, QWidget *parent) : QWidget(parent), m_palette(palette) { }
    // Filled in after construction, because the card is created with this column as its parent;
    // until then nothing is painted.
    QWidget *card = nullptr;

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!card)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const QRectF box = QRectF(card->geometry());
        // Each step adds a glow layer and a dark one, and the overlap is densest near the card. A
        // glow layer has an alpha of 0.015, so twelve together come close to 0.18. At i = 12 the
        // glow reaches 16 px below the card and the dark layer 14 px.
        for (int i = 12; i >= 1; --i) {
            p.setBrush(withAlpha(m_palette.glow, 0.18 / 12));
            p.drawRoundedRect(box.adjusted(-i, -i + 4, i, i + 4), 26 + i, 26 + i);
            p.setBrush(QColor(0, 0, 0, 8));
            p.drawRoundedRect(box.adjusted(-i / 2.0, -i / 2.0 + 8, i / 2.0, i / 2.0 + 8), 26 + i / 2.0, 26 + i / 2.0);
        }
    }

private:
    const OskelContactSeal::Palette &m_palette;
};

} // namespace

// The parameters are moved into m_params first, since the children read them from there and the QR
// panel keeps a reference.
OskelContactSeal::OskelContactSeal(Params params, QWidget *parent) : QWidget(parent), m_params(std::move(params))
{
    const Palette &palette = paletteOf(m_params.preset);
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *sealColumn = new SealColumn(palette, this);
    m_column = sealColumn;
    m_column->setObjectName(QStringLiteral("oskel-contact-seal"));
    m_column->setMaximumWidth(kMaxWidth);
    outer->addStretch(1);
    // With a stretch of 1000 against 1 on each side, the column takes nearly all the width until
    // it reaches kMaxWidth; the two side stretches then split the rest evenly and centre it.
    outer->addWidget(m_column, 1000);
    outer->addStretch(1);
    auto *column = new QVBoxLayout(m_column);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    m_card = new ContactQrCard(*this, palette, m_column);
    column->addWidget(m_card);
    sealColumn->card = m_card;
    m_picker = new StylePicker(m_params, m_column);
    column->addWidget(m_picker);
    // Takes up spare height, so the card and picker stay together at the top.
    column->addStretch(1);
}

// A name that is empty or just spaces falls back to a fixed text, so the card's name line is not
// blank.
QString OskelContactSeal::shownName() const
{
    const QString name = m_params.displayName.trimmed();
    return name.isEmpty() ? QStringLiteral("Oskel Contact") : name;
}

// An empty result is meaningful: the card then creates no subtitle label.
QString OskelContactSeal::shownSubtitle() const
{
    return m_params.subtitle.trimmed();
}

void OskelContactSeal::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
}
