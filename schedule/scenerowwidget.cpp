/*
 * Builds one editable row of a scene arrangement as a horizontal splitter of sections: a hidden
 * id, start and end times with an until-stopped box, a kind list of four channels plus a
 * slideshow, the slide interval and loop box, the media path with browse buttons, and a delete
 * button. The kind list decides which controls show and which of the row's stored media fields
 * (video path, image folder, image list) stay set. An operator's kind change clears the other
 * kind's fields, while loadClip blocks that signal so a loaded clip keeps everything it carries.
 * toClip and loadClip convert between the widgets and a SceneClip against a base time through the
 * shared clip-row helpers, and the delete button asks the owning window to remove the row.
 */
#include "schedule/scenerowwidget.h"

#include "schedule/arrangementfile.h"
#include "schedule/cliprowcommon.h"
#include "ui/common/elidedpathedit.h"
#include "ui/common/filechooser.h"
#include "schedule/programarrangementwindow.h"
#include "schedule/scheduledatetimewidget.h"
#include "ui/common/uitheme.h"
#include "ui/common/uitranslation.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDate>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QSplitter>
#include <QTime>

#include <algorithm>

using uitranslation::uiText;

namespace {

// The kind list offers channels 0 to 3 as item data, and the video button shows only for those
// kinds.
constexpr int kChannelCount = 4;
// Interval spin box bounds in milliseconds. The default also replaces a loaded clip's interval of
// zero or less.
constexpr int kIntervalMinMs = 200;
constexpr int kIntervalMaxMs = 10000;
constexpr int kIntervalDefaultMs = 2000;
constexpr int kSectionSpacing = 4;
constexpr int kSplitterHandleWidth = 6;
constexpr int kIdEditWidth = 60;
constexpr int kIntervalSpinWidth = 90;
constexpr int kDeleteButtonWidth = 30;

// Gives a section a layout with zero margins, so its controls reach the section's edges. The
// section owns the layout through its constructor.
QHBoxLayout* sectionLayout(QWidget* section)
{
    auto* layout = new QHBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

} // namespace

SceneRowWidget::SceneRowWidget(ProgramArrangementWindow* window, QWidget* parent)
    : QFrame(parent), window(window)
{
    setFrameShape(QFrame::StyledPanel);
    // The window's style sheet draws frames of this name as cards.
    setObjectName(QStringLiteral("arrangementCard"));

    splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QLatin1String(kClipRowSplitterName));
    // A fixed vertical policy keeps the row as tall as its controls need, while the width follows
    // the row.
    splitter->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Lets the operator drag a handle until a section collapses to nothing.
    splitter->setChildrenCollapsible(true);
    splitter->setHandleWidth(kSplitterHandleWidth);

    // Read once, so both default times fall on the same date.
    const QDate today = QDate::currentDate();

    // The id stays hidden: the window names the rows itself.
    idSection = new QWidget(this);
    {
        QHBoxLayout* layout = sectionLayout(idSection);
        layout->setSpacing(kSectionSpacing);
        idEdit = new QLineEdit(idSection);
        idEdit->setPlaceholderText(QStringLiteral("id"));
        idEdit->setFixedWidth(kIdEditWidth);
        layout->addWidget(new QLabel(QStringLiteral("ID"), idSection));
        layout->addWidget(idEdit);
    }
    idSection->hide();

    timeSection = new QWidget(this);
    {
        QHBoxLayout* layout = sectionLayout(timeSection);
        layout->setSpacing(kSectionSpacing);
        startEdit = new ScheduleDateTimeWidget(timeSection);
        startEdit->setToolTip(QStringLiteral("开始时间"));
        // The default range runs from today's midnight to one in the morning, local time.
        startEdit->setDateTime(QDateTime(today, QTime(0, 0), Qt::LocalTime));
        endEdit = new ScheduleDateTimeWidget(timeSection);
        endEdit->setToolTip(QStringLiteral("结束时间"));
        endEdit->setDateTime(QDateTime(today, QTime(1, 0), Qt::LocalTime));
        untilStoppedCheck = new QCheckBox(QStringLiteral("∞"), timeSection);
        untilStoppedCheck->setToolTip(QStringLiteral("持续到手动停止"));
        untilStoppedCheck->setObjectName(QLatin1String(kClipRowCheckName));
        layout->addWidget(startEdit);
        layout->addWidget(endEdit);
        layout->addWidget(untilStoppedCheck);
    }

    kindSection = new QWidget(this);
    {
        QHBoxLayout* layout = sectionLayout(kindSection);
        kindCombo = new QComboBox(kindSection);
        kindCombo->setObjectName(QLatin1String(kClipRowKindListName));
        // The item data is the channel index 0 to 3, while the text counts from 1. For example
        // "通道1" carries 0, and currentKind returns that data.
        for (int channel = 0; channel < kChannelCount; ++channel)
            kindCombo->addItem(QStringLiteral("通道%1").arg(channel + 1), channel);
        // The slideshow item carries kImageKind, which every kind test in this row compares
        // against.
        kindCombo->addItem(QStringLiteral("图片"), kImageKind);
        // The main window converts the item texts when the language
        // changes; the width follows them instead of keeping the first one,
        // and never shrinks below them, so the splitter widens the section.
        kindCombo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        kindCombo->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
        layout->addWidget(kindCombo);
    }

    intervalSection = new QWidget(this);
    {
        QHBoxLayout* layout = sectionLayout(intervalSection);
        intervalLabel = new QLabel(QStringLiteral("间隔"), intervalSection);
        intervalSpin = new QSpinBox(intervalSection);
        intervalSpin->setRange(kIntervalMinMs, kIntervalMaxMs);
        intervalSpin->setValue(kIntervalDefaultMs);
        intervalSpin->setSuffix(QStringLiteral("ms"));
        intervalSpin->setFixedWidth(kIntervalSpinWidth);
        loopCheck = new QCheckBox(QStringLiteral("循环"), intervalSection);
        // The window's style sheet styles the loop boxes by this name.
        loopCheck->setObjectName(QStringLiteral("arrLoop"));
        layout->addWidget(intervalLabel);
        layout->addWidget(intervalSpin);
        layout->addWidget(loopCheck);
    }

    mediaSection = new QWidget(this);
    {
        QHBoxLayout* layout = sectionLayout(mediaSection);
        directoryButton = new QPushButton(QStringLiteral("目录"), mediaSection);
        videoButton = new QPushButton(QStringLiteral("视频"), mediaSection);
        pathEdit = new ElidedPathEdit(mediaSection);
        layout->addWidget(directoryButton);
        layout->addWidget(videoButton);
        layout->addWidget(pathEdit, 1);
    }

    deleteSection = new QWidget(this);
    {
        QHBoxLayout* layout = sectionLayout(deleteSection);
        deleteButton = new QPushButton(QStringLiteral("×"), deleteSection);
        deleteButton->setToolTip(QStringLiteral("删除"));
        deleteButton->setFixedWidth(kDeleteButtonWidth);
        layout->addWidget(deleteButton);
    }

    // The order of this list is the order on screen, and indexOf below relies on mediaSection
    // being in it.
    for (QWidget* section : {idSection, timeSection, kindSection, intervalSection, mediaSection, deleteSection})
        splitter->addWidget(section);
    // The path takes whatever width the row has left; the other sections
    // keep the width they need.
    splitter->setStretchFactor(splitter->indexOf(mediaSection), 1);
    // Handle 0 sits before the first section and is never shown.
    for (int i = 1; i < splitter->count(); ++i) {
        // Each visible handle gets a centred "|" label parented to the handle. Its object name
        // lets the style sheet style it.
        auto* mark = new QLabel(QStringLiteral("|"), splitter->handle(i));
        mark->setAlignment(Qt::AlignCenter);
        mark->setObjectName(QLatin1String(kClipRowHandleMarkName));
        mark->setFixedHeight(splitter->height());
        mark->show();
    }

    auto* rowLayout = new QHBoxLayout(this);
    // Inner padding of the card around the splitter.
    rowLayout->setContentsMargins(10, 6, 10, 6);
    rowLayout->addWidget(splitter);

    // Connected after the list is filled, so building it runs no slot.
    connect(untilStoppedCheck, &QCheckBox::toggled, endEdit, [this](bool checked) { endEdit->setEnabled(!checked); });
    // Every index change that is not blocked reaches this slot, and loadClip blocks it while it
    // sets the kind.
    connect(kindCombo, &QComboBox::currentIndexChanged, this, &SceneRowWidget::onKindUserChanged);
    connect(directoryButton, &QPushButton::clicked, this, &SceneRowWidget::onBrowseDirectory);
    connect(videoButton, &QPushButton::clicked, this, &SceneRowWidget::onBrowseSceneVideo);
    // The window pointer may be null, and then the button does nothing.
    connect(deleteButton, &QPushButton::clicked, this, [this] {
        if (this->window)
            this->window->removeSceneRow(this);
    });

    // Sets the controls for the first item, channel 0: interval and directory hidden, video button
    // shown.
    updateKindVisibility();
}

// Returns the current item's data as an int. With no current item, the invalid QVariant gives 0,
// which reads as channel 0.
int SceneRowWidget::currentKind() const
{
    return kindCombo->currentData().toInt();
}

// The loop box and path field always stay visible. Only the slideshow shows the interval and
// directory button, and only kinds 0 to 3 show the video button.
void SceneRowWidget::updateKindVisibility()
{
    const int kind = currentKind();
    const bool image = kind == kImageKind;
    intervalLabel->setVisible(image);
    intervalSpin->setVisible(image);
    directoryButton->setVisible(image);
    videoButton->setVisible(kind >= 0 && kind < kChannelCount);
}

// Refreshes the path field from the stored fields. For the slideshow, a folder wins, then a list
// without a folder shows as a count (12 paths give "(12 images)"). A channel shows its video path.
// Clearing lets the placeholder show through.
void SceneRowWidget::updateImageCount()
{
    if (currentKind() == kImageKind) {
        if (!imageDirectory.isEmpty())
            pathEdit->setText(imageDirectory);
        else if (!paths.isEmpty())
            pathEdit->setText(uiText(clipRowChineseUi(window), "(%1 images)", "（%1 张图片）").arg(paths.size()));
        else
            pathEdit->clear();
    } else {
        if (!sceneVideoPath.isEmpty())
            pathEdit->setText(sceneVideoPath);
        else
            pathEdit->clear();
    }
}

// The index argument is ignored; the current item's data decides the kind.
void SceneRowWidget::onKindUserChanged(int)
{
    // Moving between channels keeps the video; moving between a channel and
    // the slideshow drops what the other kind had chosen.
    if (currentKind() == kImageKind) {
        sceneVideoPath.clear();
        // The placeholder's language is taken when the kind changes and stays until the next
        // change.
        pathEdit->setPlaceholderText(uiText(clipRowChineseUi(window), "Image folder path", "图片目录路径"));
    } else {
        imageDirectory.clear();
        paths.clear();
        pathEdit->setPlaceholderText(uiText(clipRowChineseUi(window), "Video file path", "视频文件路径"));
    }
    // The path text is refreshed after the fields are cleared, so it never shows what was just
    // dropped.
    updateImageCount();
    updateKindVisibility();
}

// An empty result (cancelled dialog) leaves the folder, list and text as they were. The chooser
// opens at the current folder.
void SceneRowWidget::onBrowseDirectory()
{
    const QString folder = filechooser::existingDirectory(
        this, uiText(clipRowChineseUi(window), "Select image folder", "选择图片目录"), imageDirectory);
    if (folder.isEmpty())
        return;
    imageDirectory = folder;
    // The folder is listed at once, so the count can be shown and toClip reuses this list instead
    // of listing again.
    paths = listImageFiles(folder);
    // Unlike updateImageCount, which shows only the folder, this text adds the count, for example
    // "folder (5 images)".
    pathEdit->setText(
        uiText(clipRowChineseUi(window), "%1 (%2 images)", "%1（%2 张）").arg(folder).arg(paths.size()));
}

void SceneRowWidget::onBrowseSceneVideo()
{
    // Opens at the current video's folder, or leaves the choice to the chooser when no video is
    // set.
    const QString startFolder = sceneVideoPath.isEmpty() ? QString() : QFileInfo(sceneVideoPath).absolutePath();
    // Read once, so the title and the filter use the same language.
    const bool chinese = clipRowChineseUi(window);
    const QString file = filechooser::openFileName(
        this, uiText(chinese, "Select video file", "选择视频文件"), startFolder,
        uiText(chinese, "Video (*.mp4 *.avi *.mov *.mkv);;All Files (*)", "视频 (*.mp4 *.avi *.mov *.mkv);;所有文件 (*)"));
    if (file.isEmpty())
        return;
    // Whether it exists is checked when the window builds the arrangement.
    sceneVideoPath = file;
    pathEdit->setText(file);
}

// Reads the row into a clip. The times become offsets from base through the shared helpers, and
// the end depends on the until-stopped box. A channel clip leaves the image fields at their
// defaults, and a slideshow clip leaves the channel and video fields at theirs.
SceneClip SceneRowWidget::toClip(const QDateTime& base) const
{
    SceneClip clip;
    clip.id = idEdit->text().trimmed();
    clip.startMs = clipStartMs(base, startEdit);
    clip.endMs = clipEndMs(base, endEdit, untilStoppedCheck);
    const int kind = currentKind();
    if (kind != kImageKind) {
        // The row never writes SceneVideo: it plays exactly as Channel.
        clip.kind = SceneClipKind::Channel;
        // The kind here is a channel index from the list, 0 to 3.
        clip.channel = kind;
        clip.sceneVideoPath = sceneVideoPath;
        // The single loop box serves both kinds, and it is written into the field that matches the
        // kind.
        clip.sceneVideoLoop = loopCheck->isChecked();
        return clip;
    }
    clip.kind = SceneClipKind::ImagePlay;
    clip.imageDirectory = imageDirectory;
    // A folder without a list (a loaded clip) is listed now, so images added
    // to it since are played too.
    clip.paths = (paths.isEmpty() && !imageDirectory.isEmpty()) ? listImageFiles(imageDirectory) : paths;
    // Already within 200 to 10000 through the spin box range.
    clip.intervalMs = intervalSpin->value();
    clip.imageLoop = loopCheck->isChecked();
    return clip;
}

// Writes every stored field before the kind, so the kind's visibility and path text are worked out
// from the loaded values.
void SceneRowWidget::loadClip(const SceneClip& clip, const QDateTime& base)
{
    idEdit->setText(clip.id);
    showClipTimes(base, clip.startMs, clip.endMs, startEdit, endEdit, untilStoppedCheck);
    // The box clamps whatever a file held to its range.
    intervalSpin->setValue(clip.intervalMs > 0 ? clip.intervalMs : kIntervalDefaultMs);
    const bool image = clip.kind == SceneClipKind::ImagePlay;
    // Only the loop flag that matches the clip's kind is shown; the other flag is not kept by the
    // row.
    loopCheck->setChecked(image ? clip.imageLoop : clip.sceneVideoLoop);
    paths = clip.paths;
    imageDirectory = clip.imageDirectory;
    sceneVideoPath = clip.sceneVideoPath;
    {
        // A loaded clip keeps everything it carries; the kind change must not
        // clear it as an operator's change would.
        const QSignalBlocker blocker(kindCombo);
        // The channel is clamped to the list, so 7 becomes 3 and -2 becomes 0, and findData then
        // finds its item.
        const int kind = image ? kImageKind : std::clamp(clip.channel, 0, kChannelCount - 1);
        kindCombo->setCurrentIndex(kindCombo->findData(kind));
    }
    // Run here because the blocked signal skipped onKindUserChanged. The placeholder therefore
    // stays as it was.
    updateKindVisibility();
    updateImageCount();
}
