// The window's stored layout: every control with its name, caption and place.
#include "app/tform2.h"

#include "app/checklistbox.h"
#include "app/closeupcombo.h"

#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTabWidget>

namespace {

constexpr int kEntryHeight = 13;

template<typename W>
W* place(W* w, const char* name, int left, int top, int width, int height)
{
    w->setObjectName(QLatin1String(name));
    w->setGeometry(left, top, width, height);
    return w;
}

QLabel* label(QWidget* parent, const char* name, const QString& text, int l, int t, int w, int h)
{
    return place(new QLabel(text, parent), name, l, t, w, h);
}

QLineEdit* edit(QWidget* parent, const char* name, const QString& text, int l, int t, int w, int h)
{
    return place(new QLineEdit(text, parent), name, l, t, w, h);
}

QPushButton* button(QWidget* parent, const char* name, const QString& text, int l, int t, int w, int h)
{
    return place(new QPushButton(text, parent), name, l, t, w, h);
}

QListWidget* listBox(QWidget* parent, const char* name, int l, int t, int w, int h)
{
    auto* list = place(new QListWidget(parent), name, l, t, w, h);
    list->setItemDelegate(new FixedHeightDelegate(kEntryHeight, list));
    list->setUniformItemSizes(true);
    return list;
}

QFrame* panel(QWidget* parent, const char* name, int l, int t, int w, int h)
{
    auto* frame = place(new QFrame(parent), name, l, t, w, h);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Raised);
    frame->setLineWidth(1);
    frame->setAutoFillBackground(true);
    QPalette pal = frame->palette();
    pal.setColor(QPalette::Window, QColor(0xc0, 0xc0, 0xc0)); // silver
    frame->setPalette(pal);
    return frame;
}

// "MS Sans Serif" 8 pt where the system has it, else its own sans-serif at 8 pt.
// The common Linux sans-serif fonts run wider than MS Sans Serif, for which the
// layout was drawn; their condensed cut (where there is one) keeps the captions
// inside their controls.
QFont windowFont()
{
    const QString family = QStringLiteral("MS Sans Serif");
    QFont font;
    if (QFontDatabase::families().contains(family)) {
        font = QFont(family);
    } else {
        font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        font.setStretch(QFont::SemiCondensed);
        // Still a little wider than the original; a touch less letter spacing
        // keeps "=" and "<" at the ends of the captions clear of the edits.
        font.setLetterSpacing(QFont::PercentageSpacing, 92);
    }
    font.setPointSize(8);
    return font;
}

// Labels size themselves to their caption, growing to the right as the
// original's auto-sized labels do; the stored width is the least they take.
void autoSize(QLabel* label)
{
    const QSize hint = label->sizeHint();
    label->resize(std::max(label->width(), hint.width()), label->height());
}

} // namespace

void TForm2::createControls()
{
    setObjectName(QStringLiteral("Form2"));
    setWindowTitle(QStringLiteral("Quorvel"));
    setFont(windowFont());
    setBackgroundRole(QPalette::Button); // the face colour of buttons
    setAutoFillBackground(true);
    // Taller than the stored layout by the progress line under the pages.
    resize(752, 700);
    move(50, 186);

    label(this, "Label6", QStringLiteral("master table:"), 54, 12, 60, 13);
    mtable = place(new CloseUpCombo(this), "mtable", 122, 8, 145, 21);
    label(this, "Label8", QStringLiteral("control field"), 312, 8, 54, 13);
    id_list = place(new CloseUpCombo(this), "id_list", 372, 5, 145, 21);
    label(this, "Label4", QStringLiteral("working directory"), 31, 38, 80, 13);
    Edit3 = edit(this, "Edit3", QString(), 122, 35, 543, 21);
    Label7 = label(this, "Label7", QStringLiteral("parameter symbol:"), 26, 65, 85, 13);
    Label7->setToolTip(QStringLiteral("will be replaced in batch file by the content of the control field"));
    Edit6 = edit(this, "Edit6", QStringLiteral("$P"), 122, 62, 41, 21);
    label(this, "l1",
          QStringLiteral("( will be replaced by control field value in condition and batch call)"),
          165, 67, 309, 13);
    label(this, "Label9", QStringLiteral("maximum iteration count="), 32, 104, 119, 13);
    Edit5 = edit(this, "Edit5", QStringLiteral("100"), 157, 101, 41, 21);
    label(this, "Label10", QStringLiteral("stop iteration if break-off criterion <"),
          224, 104, 162, 13);
    Edit7 = edit(this, "Edit7", QStringLiteral("0.0001"), 390, 101, 51, 21);
    PageControl1 = place(new QTabWidget(this), "PageControl1", 31, 128, 690, 539);

    TabSheet2 = new QWidget(PageControl1);
    TabSheet2->setObjectName(QStringLiteral("TabSheet2"));
    PageControl1->addTab(TabSheet2, QStringLiteral("treatment exclusion"));
    label(TabSheet2, "Label12", QStringLiteral("checked treatments will be skipped"), 40, 24, 166, 13);
    CheckListBox1 = place(new CheckListBox(kEntryHeight, TabSheet2), "CheckListBox1", 59, 46, 347, 451);
    Button4 = button(TabSheet2, "Button4", QStringLiteral("all"), 472, 136, 75, 25);
    Button5 = button(TabSheet2, "Button5", QStringLiteral("none"), 472, 167, 75, 25);
    Button6 = button(TabSheet2, "Button6", QStringLiteral("invert"), 472, 198, 75, 25);

    TabSheet1 = new QWidget(PageControl1);
    TabSheet1->setObjectName(QStringLiteral("TabSheet1"));
    PageControl1->addTab(TabSheet1, QStringLiteral("batch call"));
    QFrame* const panel2 = panel(TabSheet1, "Panel2", 3, 24, 670, 145);
    label(panel2, "Label5", QStringLiteral("template model call "), 23, 20, 93, 13);
    Edit2 = edit(panel2, "Edit2", QStringLiteral("model.bat"), 133, 17, 140, 21);
    Button2 = button(panel2, "Button2", QStringLiteral("change file"), 279, 14, 75, 24);
    ListBox1 = listBox(panel2, "ListBox1", 5, 44, 657, 94);
    QFrame* const panel1 = panel(TabSheet1, "Panel1", 1, 181, 672, 145);
    label(panel1, "Label11", QStringLiteral("optional:"), 81, 15, 40, 13);
    Edit4 = edit(panel1, "Edit4", QStringLiteral("?"), 127, 12, 140, 21);
    Button3 = button(panel1, "Button3", QStringLiteral("change file"), 282, 14, 75, 25);
    label(panel1, "Label2", QStringLiteral("post optimization call for each treatment in list:"),
          7, 34, 215, 13);
    ListBox3 = listBox(panel1, "ListBox3", 8, 53, 655, 76);
    label(TabSheet1, "Label3", QStringLiteral("process message"), 8, 332, 82, 13);
    ListBox2 = listBox(TabSheet1, "ListBox2", 9, 351, 657, 98);
    label(TabSheet1, "Label1", QStringLiteral("preparation for ID="), 9, 475, 88, 13);
    Edit1 = edit(TabSheet1, "Edit1", QStringLiteral("-1"), 103, 475, 41, 21);
    Button1 = button(TabSheet1, "Button1", QStringLiteral("go"), 414, 471, 249, 25);
    reportButton = button(TabSheet1, "reportButton", QStringLiteral("report"), 333, 471, 75, 25);
    reportButton->setToolTip(QStringLiteral("write the calibration report of the master table beside the project and open it"));
    runProgress = label(this, "runProgress", QString(), 31, 672, 690, 17);

    PageControl1->setCurrentWidget(TabSheet1);
    // Inheritance stops at the page control's pages once a style sheet is in
    // use, so every control gets the window's font itself.
    for (QWidget* w : findChildren<QWidget*>())
        w->setFont(font());
    for (QLabel* l : findChildren<QLabel*>())
        autoSize(l);

    OpenDialog1.fileName = QStringLiteral("*.mdb");
    OpenDialog1.nameFilters = {
        QStringLiteral("Project databases (*.mdb *.sqlite *.db)"),
        QStringLiteral("Access databases (*.mdb)"),
        QStringLiteral("SQLite project files (*.sqlite *.db)"),
        QStringLiteral("All files (*)"),
    };
    OpenDialog2.fileName = QStringLiteral("*.bat");
    OpenDialog2.nameFilters = {
        QStringLiteral("Batch files (*.bat)"),
        QStringLiteral("All files (*)"),
    };
}
