#pragma once

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <functional>
#include <optional>

class QWidget;

// One file the user picked: its name, its path and, when the picker was
// asked for them and the file was small enough, its bytes.
struct PickedFile
{
    QString name;
    QString path;
    std::optional<QByteArray> bytes;
};

// What a pick asks for: the dialog's title and name filter, and whether the
// picked file's bytes come along (only for a file of at most `maxBytes`;
// a larger one comes without them).
struct FilePickRequest
{
    QString title;
    QString filter;
    bool withBytes = false;
    qint64 maxBytes = 0;
};

// Lets the user pick one file to open; nothing when the pick was cancelled.
// Screens hold one of these so that tests and the devtool hand in a choice
// of their own; systemFilePicker() is the platform's dialog. The caller
// keeps the automatic lock off around it.
using FilePicker = std::function<QCoro::Task<std::optional<PickedFile>>(QWidget *parent, FilePickRequest request)>;

FilePicker systemFilePicker();
