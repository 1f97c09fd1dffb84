#include "screens/conversation/thread_header.h"

struct ThreadHeader::Private
{
    ThreadHeaderInputs inputs;
};

ThreadHeader::ThreadHeader(ThreadScreenServices services, bool embedded, QWidget *parent)
    : QWidget(parent), d(std::make_unique<Private>())
{
    Q_UNUSED(services);
    Q_UNUSED(embedded);
}

ThreadHeader::~ThreadHeader() = default;

void ThreadHeader::setInputs(const ThreadHeaderInputs &inputs)
{
    d->inputs = inputs;
}

const ThreadHeaderInputs &ThreadHeader::inputs() const
{
    return d->inputs;
}

void ThreadHeader::setColors(const OskelThemeColors &colors)
{
    Q_UNUSED(colors);
}
