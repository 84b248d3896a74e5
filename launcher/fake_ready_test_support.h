#pragma once
// Window tests on a display with the library's stand-in: the window is taken from its start to
// Ready, the file list and the skin handed over as it asks for them; its message boxes are found
// on screen and answered.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QWindow>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "launcher/box_test_support.h"
#include "launcher/dialog_test_support.h"
#include "launcher/trx_downloader_dlg.h"
#include "testing/fake_dllib/fake_dllib.h"

// `dlg` is made with TestValues(); `list` is the file list's text; the size check's total is the
// fake's. Fails the test at the step that does not come within `waitMs`.
inline void ShowReady(CTRXDownloaderDlg& dlg, trxtest::FakeDl& fake, const std::string& list, const std::string& skin,
                      int waitMs) {
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  fake.fetched = list;
  fake.Post(DL_EVENT_DATA_READY);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.listLoaded(); }, waitMs));
  fake.Post(DL_EVENT_SIZE_CHECK_DONE);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !fake.CallsOf("DlFetchData " + TestValues().skinUrl).empty(); }, waitMs));
  fake.fetched = skin;
  fake.Post(DL_EVENT_DATA_READY);
  ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.skinLoaded(); }, waitMs));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg, waitMs));
}

// A list of an archive and the installer, and how the library ends its job: each file done into
// `folder`, then the job complete.
inline constexpr char kArchiveAndInstallerList[] = "http://h/Launcher/a.zip\r\nhttp://h/Launcher/Setup.exe\r\n";
inline void CompleteArchiveAndInstaller(trxtest::FakeDl& fake, DlJob job, const std::string& folder) {
  fake.jobs[job].done.push_back(trxtest::FakeDl::FileDone(2, 1, "http://h/Launcher/a.zip," + folder + "a.zip"));
  fake.jobs[job].done.push_back(trxtest::FakeDl::FileDone(2, 2, "http://h/Launcher/Setup.exe," + folder + "Setup.exe"));
  fake.Post(DL_EVENT_FILE_DONE, job);
  fake.Post(DL_EVENT_FILE_DONE, job);
  fake.Post(DL_EVENT_JOB_COMPLETE, job);
}

// Clicks the first of these buttons that the box has.
inline void AnswerWithFirstOf(QMessageBox* box, std::initializer_list<QMessageBox::StandardButton> buttons) {
  for (auto button : buttons) {
    if (QAbstractButton* answer = box->button(button)) {
      answer->click();
      return;
    }
  }
}

// Saves the screen where the window is, with what lies over it (its message boxes), as `path`.
inline void SaveScreenOf(const QWidget& window, const std::filesystem::path& path) {
  EXPECT_TRUE(SaveScreenArea(window.frameGeometry(), path.string()));
}
