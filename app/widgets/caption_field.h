#pragma once

#include <QWidget>

class QLabel;
class QPlainTextEdit;

// An outlined, multi-line caption editor under the label "Add a caption
// (optional)" with a character counter; input beyond the limit is refused
// (the part of an insertion that does not fit is dropped).
class CaptionField : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kMaxLength = 2000;

    CaptionField(int minLines, int maxLines, QWidget *parent = nullptr);

    QString text() const;
    // The text with white space trimmed at both ends.
    QString trimmedText() const { return text().trimmed(); }
    void setText(const QString &text);
    QPlainTextEdit *editor() const { return m_editor; }
    QString counterText() const;

Q_SIGNALS:
    void textChanged();

protected:
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void enforceLimit(int position, int added);
    void updateHeight();
    void applyTheme();

    QLabel *m_label;
    QPlainTextEdit *m_editor;
    QLabel *m_counter;
    int m_minLines;
    int m_maxLines;
    bool m_trimming = false;
};
