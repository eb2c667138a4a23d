/*
 * A test-only window onto one OutputSettingsWidget: each getter returns the panel's private
 * control as it stands, so a test can read it or drive it as a user would. Indexed getters pick
 * one stream row out of the panel's per-stream lists. setSegmentMinutes lets a run choose a
 * segment length the panel does not offer.
 */
#pragma once

// Reaches the output settings panel's controls the way only a test or a
// benchmark needs to.

#include "ui/outputsettingswidget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QString>

class OutputSettingsWidgetTestAccess {
public:
    explicit OutputSettingsWidgetTestAccess(OutputSettingsWidget& w) : w(w) {}
    OutputSettingsWidget& w;
    QLineEdit* filePath() const { return w.filePathEdit; }
    QPushButton* browse() const { return w.browseButton; }
    QCheckBox* fileCheck() const { return w.fileEnabledCheck; }
    QCheckBox* segment() const { return w.segmentCheck; }
    QComboBox* minutes() const { return w.segmentMinutesCombo; }
    QComboBox* gib() const { return w.segmentSizeCombo; }
    QLabel* resolutionLabel() const { return w.resolutionLabel; }
    QComboBox* resolution() const { return w.resolutionCombo; }
    QComboBox* fps() const { return w.fpsCombo; }
    QLabel* gainLabel() const { return w.gainLabel; }
    QSlider* gain() const { return w.gainSlider; }
    QLabel* gainValue() const { return w.gainValueLabel; }
    QLabel* encodingLabel() const { return w.encodingLabel; }
    QSpinBox* bitrate() const { return w.bitrateSpin; }
    QCheckBox* follow() const { return w.followPresetCheck; }
    QSpinBox* keyframe() const { return w.keyframeSpin; }
    QComboBox* encoder() const { return w.encoderCombo; }
    QComboBox* preset() const { return w.presetCombo; }
    // i indexes the per-stream lists with at(), so it must be a valid row of that list.
    QComboBox* protocol(int i) const { return w.protocolCombos.at(i); }
    QLineEdit* url(int i) const { return w.urlEdits.at(i); }
    QCheckBox* streamCheck(int i) const { return w.streamEnabledChecks.at(i); }
    QLabel* status(int i) const { return w.statusLabels.at(i); }
    QPushButton* startStop() const { return w.startStopButton; }
    // The panel's flag for whether the bitrate follows the chosen preset, as opposed to the follow
    // checkbox itself.
    bool follows() const { return w.bitrateFollowsPreset; }

    // The panel offers a fixed list of segment lengths; a benchmark needs
    // others (10 minutes, or 1 for a short run), so it adds its own entry.
    void setSegmentMinutes(int minutes) const
    {
        QComboBox* combo = w.segmentMinutesCombo;
        // Matched by item data, not by label, so repeated calls add at most one entry. For
        // example, calling setSegmentMinutes(10) twice leaves a single "10 min" item.
        if (combo->findData(minutes) < 0)
            combo->addItem(QStringLiteral("%1 min").arg(minutes), minutes);
        // Selecting through the index emits the combo's change signals as a user's choice would,
        // whenever the index actually changes.
        combo->setCurrentIndex(combo->findData(minutes));
    }
};
