/*
 * Provides the system's file dialog as a FilePicker, with a queue of scripted answers that takes
 * precedence over it. Whichever way the paths arrive, they go through the same steps: an empty
 * list means cancelled, and otherwise the first file carries the others. allPickedFiles() turns
 * that nested result back into a flat list.
 */
#include "platform/file_picker.h"

#include "platform/file_system.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QStringList>
#include <deque>

namespace {

std::deque<QStringList> &queuedAnswers()
{
    // One queue serves the whole program, so an answer goes to whichever picker runs next.
    static std::deque<QStringList> answers;
    return answers;
}

PickedFile pickedAt(const QString &path, const FilePickRequest &request)
{
    PickedFile picked{QFileInfo(path).fileName(), path, std::nullopt};
    if (request.withBytes) {
        // Unreadable or too large: the file comes by its path alone.
        try {
            // A file over the limit yields none here, while a missing one or a link throws; both
            // end without bytes.
            picked.bytes = FileSystem::readFileNoFollow(path, request.maxBytes);
        } catch (const std::exception &) {
            picked.bytes.reset();
        }
    }
    return picked;
}

} // namespace

void queueSystemFileDialogAnswer(QStringList paths)
{
    queuedAnswers().push_back(std::move(paths));
}

FilePicker systemFilePicker()
{
    return [](QWidget *parent, FilePickRequest request) -> QCoro::Task<std::optional<PickedFile>> {
        QPointer<QWidget> guard(parent);
        QStringList paths;
        if (!queuedAnswers().empty()) {
            paths = queuedAnswers().front();
            queuedAnswers().pop_front();
            // A single-file request keeps just the first scripted path, as the real dialog would
            // return one.
            if (!request.multiple && paths.size() > 1)
                paths = paths.mid(0, 1);
        } else if (request.multiple) {
            paths = QFileDialog::getOpenFileNames(guard, request.title, QString(), request.filter);
        } else {
            const QString path = QFileDialog::getOpenFileName(guard, request.title, QString(), request.filter);
            if (!path.isEmpty())
                paths.append(path);
        }
        if (paths.isEmpty())
            co_return std::nullopt;
        PickedFile first = pickedAt(paths.first(), request);
        for (qsizetype i = 1; i < paths.size(); ++i)
            first.alsoPicked.push_back(pickedAt(paths.at(i), request));
        co_return first;
    };
}

QList<PickedFile> allPickedFiles(const std::optional<PickedFile> &picked)
{
    QList<PickedFile> files;
    if (!picked)
        return files;
    PickedFile first = *picked;
    // Without this the first entry would still carry the others, which are listed separately
    // below.
    first.alsoPicked.clear();
    files.append(first);
    for (const PickedFile &other : picked->alsoPicked)
        files.append(other);
    return files;
}
