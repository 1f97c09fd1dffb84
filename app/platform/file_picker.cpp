#include "platform/file_picker.h"

#include "platform/file_system.h"

#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>

FilePicker systemFilePicker()
{
    return [](QWidget *parent, FilePickRequest request) -> QCoro::Task<std::optional<PickedFile>> {
        QPointer<QWidget> guard(parent);
        const QString path = QFileDialog::getOpenFileName(guard, request.title, QString(), request.filter);
        if (path.isEmpty())
            co_return std::nullopt;
        PickedFile picked{QFileInfo(path).fileName(), path, std::nullopt};
        if (request.withBytes) {
            // Unreadable or too large: the file comes by its path alone.
            try {
                picked.bytes = FileSystem::readFileNoFollow(path, request.maxBytes);
            } catch (const std::exception &) {
                picked.bytes.reset();
            }
        }
        co_return picked;
    };
}
