#pragma once
// The folder chooser: a tree of folders with a title line and a status line that shows the space
// the download needs and the space free where the selected folder lies.

#include <QDialog>
#include <cstdint>

class QFileSystemModel;
class QLabel;
class QTreeView;

class CFolderChooser : public QDialog {
 public:
  CFolderChooser(QWidget* parent, const QString& title, const QString& initialFolder, uint64_t neededBytes);

  // Selects a folder as the user would; false when it is no folder.
  bool SelectFolder(const QString& folder);
  // The selected folder, "" when none.
  QString selectedFolder() const;
  QString statusText() const;
  QString titleText() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void OnSelectionChanged();
  // Keeps the preselected folder in view while the tree is still being listed, until the user
  // moves elsewhere.
  void FollowCurrent();

  QString m_followed;
  bool m_bFollowing = false;
  bool m_bScrollPending = false;

  QLabel* m_title;
  QLabel* m_status;
  QTreeView* m_tree;
  QFileSystemModel* m_model;
  uint64_t m_nNeeded;
};
