#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <vector>

class QWidget;

// One file the user picked: its name, its path and, when the picker was
// asked for them and the file was small enough, its bytes. A pick that
// allowed several files gives the first one here and the others, in the
// picker's order, in `alsoPicked`.
struct PickedFile
{
    QString name;
    QString path;
    std::optional<QByteArray> bytes;
    std::vector<PickedFile> alsoPicked = {};
};

// What a pick asks for: the dialog's title and name filter, whether the
// picked file's bytes come along (only for a file of at most `maxBytes`;
// a larger one comes without them) and whether several files may be picked.
struct FilePickRequest
{
    QString title;
    QString filter;
    bool withBytes = false;
    qint64 maxBytes = 0;
    bool multiple = false;
};

// Lets the user pick a file to open (several when the request allows);
// nothing when the pick was cancelled. Screens hold one of these so that
// tests and the devtool hand in a choice of their own; systemFilePicker()
// is the platform's dialog. The caller keeps the automatic lock off around
// it.
using FilePicker = std::function<QCoro::Task<std::optional<PickedFile>>(QWidget *parent, FilePickRequest request)>;

FilePicker systemFilePicker();

// Every file of a pick, the first one first; empty when it was cancelled.
QList<PickedFile> allPickedFiles(const std::optional<PickedFile> &picked);

// Scripted runs (the devtool) answer the platform's next dialogs without
// showing them: each queued answer is taken by one dialog, in order; an
// empty list answers as a cancelled pick.
void queueSystemFileDialogAnswer(QStringList paths);
