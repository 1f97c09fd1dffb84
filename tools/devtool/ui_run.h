#pragma once

#include "ui_views.h"

#include "core/navigation/navigator_key.h"

#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <memory>

class DesktopOverlayCardPresenter;
class RecordingScreenCaptureProtection;

namespace DevtoolUi {

// One run of `oskel-devtool ui`: the window with the view, the clock, and
// what the run records (callbacks, snack bars, platform calls, dumps).
class UiRun
{
public:
    UiRun(AppContext &context, RunClock &clock, QSize size);
    ~UiRun();

    AppContext &context() { return m_context; }
    RunClock &clock() { return m_clock; }
    QWidget *window() const { return m_window; }
    Navigator *navigator() const;
    ModalLayer *modalLayer() const;
    NavigatorKey &navigatorKey() { return m_key; }

    // Shows `descriptor` with `input` as the run's view.
    void show(const ViewDescriptor &descriptor, const Json &input);
    // The page `descriptor` builds (for `present`); views without a page fail.
    QWidget *buildPage(const ViewDescriptor &descriptor, const Json &input);

    void recordCallback(const QString &name, Json arguments = Json::array());
    void recordPlatform(Json entry);
    // Runs the event loop until nothing is left to do now.
    void settle();
    // Compares the orientation lock with what was applied last.
    void notePlatformChanges();

    // The target of a step: a key, else a text, accessible name, tool tip or
    // placeholder (topmost layer first, interactive before passive), else
    // [x, y]. Fails when nothing matches.
    struct Target
    {
        QPointer<QWidget> widget;
        QPoint point; // in the widget
    };
    Target resolve(const Json &target);

    Json tree();
    void writePng(const QString &file);

    Json dumps = Json::object();
    Json callbacks = Json::array();
    std::optional<QVariant> result;

private:
    AppContext &m_context;
    RunClock &m_clock;
    QSize m_size;
    NavigatorKey m_key;
    QPointer<QWidget> m_window;
    QStringList m_snackTexts;
    Json m_platform = Json::array();
    std::optional<QStringList> m_orientations;
    int m_orientationDepth = 0;
    // Stands for the platform's screen-capture protection during the run.
    std::shared_ptr<RecordingScreenCaptureProtection> m_captureProtection;
};

// Reads a JSON value given to the view (record JSON) from a QVariant result.
Json variantToJson(const QVariant &value);

} // namespace DevtoolUi
