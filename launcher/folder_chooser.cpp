#include "launcher/folder_chooser.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

#include "launcher/download_helper.h"
#include "launcher/launcher_texts.h"
#include "platform/folders.h"

CFolderChooser::CFolderChooser(QWidget* parent, const QString& title, const QString& initialFolder,
                               uint64_t neededBytes)
    : QDialog(parent), m_nNeeded(neededBytes) {
  setWindowTitle(parent ? parent->windowTitle() : QString());
  auto* layout = new QVBoxLayout(this);
  m_title = new QLabel(title.trimmed(), this);
  m_status = new QLabel(this);
  m_model = new QFileSystemModel(this);
  m_model->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  m_model->setRootPath(QStringLiteral("/"));
  m_tree = new QTreeView(this);
  m_tree->setModel(m_model);
  for (int column = 1; column < m_model->columnCount(); ++column) m_tree->hideColumn(column);
  m_tree->header()->hide();
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  layout->addWidget(m_title);
  layout->addWidget(m_status);
  layout->addWidget(m_tree, 1);
  layout->addWidget(buttons);
  resize(420, 480);
  connect(buttons, &QDialogButtonBox::accepted, this, [this] {
    if (!selectedFolder().isEmpty()) accept();
  });
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(m_tree->selectionModel(), &QItemSelectionModel::currentChanged, this, [this] {
    if (selectedFolder() != m_followed) m_bFollowing = false;
    OnSelectionChanged();
  });
  // The folders are listed on the model's own thread and sorted afterwards: each batch may move
  // the preselected folder down, out of view.
  connect(m_model, &QFileSystemModel::directoryLoaded, this, [this] { FollowCurrent(); });
  connect(m_model, &QAbstractItemModel::rowsInserted, this, [this] { FollowCurrent(); });
  connect(m_model, &QAbstractItemModel::layoutChanged, this, [this] { FollowCurrent(); });
  connect(m_tree->verticalScrollBar(), &QAbstractSlider::actionTriggered, this, [this] { m_bFollowing = false; });
  // The current download folder is preselected; when it could not be made (a read-only disk),
  // the folder it would have been made in, whose disk is the one that counts.
  SelectFolder(QString::fromStdString(platform::NearestExistingFolder(initialFolder.toStdString())));
}

bool CFolderChooser::SelectFolder(const QString& folder) {
  if (folder.isEmpty() || !QFileInfo(folder).isDir()) return false;
  const QModelIndex index = m_model->index(QFileInfo(folder).absoluteFilePath());
  if (!index.isValid()) return false;
  m_followed = m_model->filePath(index);
  m_bFollowing = true;
  m_tree->setCurrentIndex(index);
  m_tree->scrollTo(index, QAbstractItemView::PositionAtCenter);
  OnSelectionChanged();
  return true;
}

void CFolderChooser::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  FollowCurrent();  // the view has its real size only now
}

void CFolderChooser::FollowCurrent() {
  if (!m_bFollowing || m_bScrollPending) return;
  m_bScrollPending = true;
  // Once the view has taken the change in: scrolling inside the model's signal would use the old
  // layout.
  QTimer::singleShot(0, this, [this] {
    m_bScrollPending = false;
    if (m_bFollowing && m_tree->currentIndex().isValid()) {
      m_tree->scrollTo(m_tree->currentIndex(), QAbstractItemView::PositionAtCenter);
    }
  });
}

QString CFolderChooser::selectedFolder() const {
  const QModelIndex index = m_tree->currentIndex();
  return index.isValid() ? m_model->filePath(index) : QString();
}

QString CFolderChooser::statusText() const { return m_status->text(); }
QString CFolderChooser::titleText() const { return m_title->text(); }

void CFolderChooser::OnSelectionChanged() {
  const QString folder = selectedFolder();
  if (folder.isEmpty()) return;
  const std::string text = launcher::texts::Fill(
      launcher::texts::kChooserStatusFormat,
      {CDownloadHelper::FormatSize(m_nNeeded),
       CDownloadHelper::FormatSize(CDownloadHelper::GetFreeSpaceOfPath(folder.toUtf8().constData()))});
  m_status->setText(QString::fromStdString(text));
}
