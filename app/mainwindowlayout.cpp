// The window's stored layout: every control with its name, caption and place.
#include "app/mainwindow.h"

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

// Row height in pixels for the treatment list and the list boxes made here. A box 94 pixels high,
// such as modelTemplateList, therefore has room for about seven rows (94 / 13 = 7.2).
constexpr int kEntryHeight = 13;

// Returns the pointer it was given, with its own type, so that a control can be created, named,
// placed and stored in its member in one expression. The position counts from the parent's top
// left corner. Ownership stays with the parent passed to the control's constructor.
template<typename W> W* place(W* w, const char* name, int left, int top, int width, int height)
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

// The delegate gets the list as its parent because setItemDelegate() does not take ownership; this
// way it is deleted with the list.
QListWidget* listBox(QWidget* parent, const char* name, int l, int t, int w, int h)
{
    auto* list = place(new QListWidget(parent), name, l, t, w, h);
    list->setItemDelegate(new FixedHeightDelegate(kEntryHeight, list));
    // Lets the view measure one row and use that height for the rest. This holds only while the
    // delegate gives all rows the same height.
    list->setUniformItemSizes(true);
    return list;
}

// Controls created on a panel are placed relative to it. modelFileEdit at (133, 17) on the panel
// at (3, 24) thus appears at (136, 41) on the page, and moving the panel moves its contents along.
QFrame* panel(QWidget* parent, const char* name, int l, int t, int w, int h)
{
    auto* frame = place(new QFrame(parent), name, l, t, w, h);
    frame->setFrameShape(QFrame::Panel);
    frame->setFrameShadow(QFrame::Raised);
    frame->setLineWidth(1);
    // A child widget does not paint its own background by default, so without this the silver set
    // below would not show.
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
    // Qt silently substitutes another font for an unknown family, so the list of installed
    // families is asked first. Otherwise the branch with the narrower fallback would not be
    // reached.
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
    // Set after the branch so that both fonts end up at 8 pt, whatever size the system font came
    // with.
    font.setPointSize(8);
    return font;
}

// Labels size themselves to their caption, growing to the right as the
// original's auto-sized labels do; the stored width is the least they take.
void autoSize(QLabel* label)
{
    // The hint depends on the label's current font, so the font must be set first. A label stored
    // 60 wide whose caption needs 72 becomes 72 wide; one that needs 50 stays at 60. The height is
    // kept.
    const QSize hint = label->sizeHint();
    label->resize(std::max(label->width(), hint.width()), label->height());
}

} // namespace

namespace app {

// Works in a fixed order: window properties, controls, fonts, label widths, dialog settings. The
// two loops near the end find controls through the window's child tree, so a control added after
// them would miss the font and the widening.
void MainWindow::createControls()
{
    Controls& c = m_controls;
    setObjectName(QStringLiteral("MainWindow"));
    setWindowTitle(QStringLiteral("Quorvel"));
    setFont(windowFont());
    setBackgroundRole(QPalette::Button); // the face colour of buttons
    setAutoFillBackground(true);
    // Taller than the stored layout by the progress line under the pages.
    resize(752, 700);
    move(50, 186);

    label(this, "masterTableLabel", QStringLiteral("master table:"), 54, 12, 60, 13);
    c.masterTableCombo = place(new CloseUpCombo(this), "masterTableCombo", 122, 8, 145, 21);
    label(this, "controlFieldLabel", QStringLiteral("control field"), 312, 8, 54, 13);
    c.controlFieldCombo = place(new CloseUpCombo(this), "controlFieldCombo", 372, 5, 145, 21);
    label(this, "workingDirectoryLabel", QStringLiteral("working directory"), 31, 38, 80, 13);
    c.workingDirectoryEdit = edit(this, "workingDirectoryEdit", QString(), 122, 35, 543, 21);
    c.parameterSymbolLabel = label(this, "parameterSymbolLabel", QStringLiteral("parameter symbol:"), 26, 65, 85, 13);
    c.parameterSymbolLabel->setToolTip(
        QStringLiteral("will be replaced in batch file by the content of the control field"));
    c.parameterSymbolEdit = edit(this, "parameterSymbolEdit", QString(), 122, 62, 41, 21);
    label(this, "parameterSymbolNote",
          QStringLiteral("( will be replaced by control field value in condition and batch call)"), 165, 67, 309, 13);
    label(this, "iterationLimitLabel", QStringLiteral("maximum iteration count="), 32, 104, 119, 13);
    c.iterationLimitEdit = edit(this, "iterationLimitEdit", QString(), 157, 101, 41, 21);
    label(this, "criterionLabel", QStringLiteral("stop iteration if break-off criterion <"), 224, 104, 162, 13);
    c.criterionEdit = edit(this, "criterionEdit", QString(), 390, 101, 51, 21);
    // The tab widget ends at y = 128 + 539 = 667, which leaves 5 pixels above the progress line at
    // 672.
    c.pages = place(new QTabWidget(this), "pages", 31, 128, 690, 539);

    // Positions on a page count from the page's corner below the tabs, not from the window's. The
    // page must exist before its controls, since it is their parent.
    c.exclusionPage = new QWidget(c.pages);
    c.exclusionPage->setObjectName(QStringLiteral("exclusionPage"));
    c.pages->addTab(c.exclusionPage, QStringLiteral("treatment exclusion"));
    label(c.exclusionPage, "exclusionNote", QStringLiteral("checked treatments will be skipped"), 40, 24, 166, 13);
    c.treatmentList = place(new CheckListBox(kEntryHeight, c.exclusionPage), "treatmentList", 59, 46, 347, 451);
    c.markAllButton = button(c.exclusionPage, "markAllButton", QStringLiteral("all"), 472, 136, 75, 25);
    c.markNoneButton = button(c.exclusionPage, "markNoneButton", QStringLiteral("none"), 472, 167, 75, 25);
    c.invertMarksButton = button(c.exclusionPage, "invertMarksButton", QStringLiteral("invert"), 472, 198, 75, 25);

    c.batchCallPage = new QWidget(c.pages);
    c.batchCallPage->setObjectName(QStringLiteral("batchCallPage"));
    c.pages->addTab(c.batchCallPage, QStringLiteral("batch call"));
    QFrame* const modelCallPanel = panel(c.batchCallPage, "modelCallPanel", 3, 24, 670, 145);
    label(modelCallPanel, "modelFileLabel", QStringLiteral("template model call "), 23, 20, 93, 13);
    c.modelFileEdit = edit(modelCallPanel, "modelFileEdit", QString(), 133, 17, 140, 21);
    c.modelFileButton = button(modelCallPanel, "modelFileButton", QStringLiteral("change file"), 279, 14, 75, 24);
    c.modelTemplateList = listBox(modelCallPanel, "modelTemplateList", 5, 44, 657, 94);
    QFrame* const postCallPanel = panel(c.batchCallPage, "postCallPanel", 1, 181, 672, 145);
    label(postCallPanel, "postCallFileLabel", QStringLiteral("optional:"), 81, 15, 40, 13);
    c.postCallFileEdit = edit(postCallPanel, "postCallFileEdit", QString(), 127, 12, 140, 21);
    c.postCallFileButton = button(postCallPanel, "postCallFileButton", QStringLiteral("change file"), 282, 14, 75, 25);
    label(postCallPanel, "postCallNote", QStringLiteral("post optimization call for each treatment in list:"), 7, 34,
          215, 13);
    c.postCallTemplateList = listBox(postCallPanel, "postCallTemplateList", 8, 53, 655, 76);
    label(c.batchCallPage, "messageLabel", QStringLiteral("process message"), 8, 332, 82, 13);
    c.messageList = listBox(c.batchCallPage, "messageList", 9, 351, 657, 98);
    label(c.batchCallPage, "lastStepLabel", QStringLiteral("preparation for ID="), 9, 475, 88, 13);
    c.lastStepEdit = edit(c.batchCallPage, "lastStepEdit", QString(), 103, 475, 41, 21);
    c.goButton = button(c.batchCallPage, "goButton", QStringLiteral("go"), 414, 471, 249, 25);
    c.reportButton = button(c.batchCallPage, "reportButton", QStringLiteral("report"), 333, 471, 75, 25);
    c.reportButton->setToolTip(
        QStringLiteral("write the calibration report of the master table beside the project and open it"));
    // A child of the window, not of a page, so it stays visible whichever tab is open. It ends at
    // 672 + 17 = 689, inside the window's 700. With no text yet, it keeps its stored width.
    c.runProgress = label(this, "runProgress", QString(), 31, 672, 690, 17);

    // The window opens on the page with the "go" button, although that page was added second.
    c.pages->setCurrentWidget(c.batchCallPage);
    // Inheritance stops at the page control's pages once a style sheet is in
    // use, so every control gets the window's font itself.
    for (QWidget* w : findChildren<QWidget*>())
        w->setFont(font());
    // Must follow the font loop, because the widths are measured with the final font.
    // findChildren() searches recursively, so labels on the pages and panels are widened too.
    for (QLabel* l : findChildren<QLabel*>())
        autoSize(l);

    // The start settings for the two file dialogs, which other code reads through projectDialog()
    // and templateDialog(). Access files are offered beside SQLite projects because
    // StartupView::projectFor() can have one converted.
    m_projectDialog.fileName = QStringLiteral("*.mdb");
    m_projectDialog.nameFilters = {
        QStringLiteral("Project databases (*.mdb *.sqlite *.db)"),
        QStringLiteral("Access databases (*.mdb)"),
        QStringLiteral("SQLite project files (*.sqlite *.db)"),
        QStringLiteral("All files (*)"),
    };
    m_templateDialog.fileName = QStringLiteral("*.bat");
    m_templateDialog.nameFilters = {
        QStringLiteral("Batch files (*.bat)"),
        QStringLiteral("All files (*)"),
    };
}

} // namespace app
