/*
 * Owns the application controller, passes launch and Preferences on to it, and ends the event loop
 * when the controller asks to quit.
 */
#include "AppDelegate.h"

#include <QCoreApplication>

#include "QumoApp.h"

AppDelegate::AppDelegate() : qumoApp_(std::make_unique<QumoApp>()) {
  qumoApp_->onQuit = [] { QCoreApplication::quit(); };
}

// Defined here because deleting through unique_ptr needs the complete QumoApp, which the header
// only declares.
AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching() { qumoApp_->start(); }

void AppDelegate::onPreference() { qumoApp_->showPreference(); }
