#pragma once

#include <QComboBox>

// An editable drop-down whose closing is an event of its own, whether or not
// an entry was picked.
class CloseUpCombo : public QComboBox {
    Q_OBJECT
public:
    explicit CloseUpCombo(QWidget* parent = nullptr);

    // The text of the selected entry, taken from the list; typed text never
    // counts. Empty when no entry is selected.
    QString selectedText() const;
    // Selects the entry equal to `text` (names compare in any case); none when
    // no entry equals it.
    void selectEntry(const QString& text);
    void replaceItems(const QStringList& items);

    void showPopup() override;
    // Emits closeUp when a shown drop-down closes. The combo also calls this
    // whenever it is hidden (the window closing); that is no close-up.
    void hidePopup() override;

Q_SIGNALS:
    void closeUp();

private:
    bool m_popupShown = false;
};
