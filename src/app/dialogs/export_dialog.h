#pragma once

#include "deliverables.h"

#include <QDialog>
#include <QString>

#include <array>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPushButton;

namespace tovra::app::controls {
class ComboBox;
class SpinBox;
}  // namespace tovra::app::controls

namespace tovra::app::dialogs {

/// The common ad and social sizes offered besides the delivered size, a long
/// edge and a custom size.
inline constexpr std::array<imaging::Size, 8> AD_SIZES{{
    {300, 250}, {336, 280}, {300, 600}, {728, 90}, {1200, 628}, {1080, 1080}, {1080, 1350}, {1080, 1920}}};

/// "Export deliverables": which finished run, where the files go, their
/// format, their size and an optional byte cap. Only collects the choice;
/// the window runs the export as a job.
class ExportDialog : public QDialog {
  Q_OBJECT
public:
  /// `run` is proposed as the run folder (the window's last run; may be
  /// empty), and the export folder follows it.
  explicit ExportDialog(const QString& run, QWidget* parent = nullptr);

  QString run_folder() const;
  QString export_folder() const;
  services::ExportOptions options() const;

  /// Sets the run folder and proposes "Deliverables/{run folder name}"
  /// beside it as the export folder.
  void set_run_folder(const QString& folder);

  QLineEdit* run = nullptr;
  QPushButton* choose_run = nullptr;
  QLineEdit* destination = nullptr;
  QPushButton* choose_destination = nullptr;
  controls::ComboBox* format = nullptr;
  /// "Delivered size", "Long edge", "Ad sizes", "Custom size", "Placement sizes".
  controls::ComboBox* size = nullptr;
  controls::SpinBox* long_edge = nullptr;
  /// One box per `AD_SIZES` entry, in order; several can be ticked.
  std::vector<QCheckBox*> ad_sizes;
  controls::SpinBox* width = nullptr;
  controls::SpinBox* height = nullptr;
  /// With ad sizes or a custom size: every variant at each size, rather
  /// than the nearest layout of each language.
  QCheckBox* all_variants = nullptr;
  /// 0 shows "No limit".
  controls::SpinBox* max_kb = nullptr;
  QPushButton* export_button = nullptr;

private:
  void size_changed();
  void update_export_button();
};

}  // namespace tovra::app::dialogs
