// SPDX-License-Identifier: GPL-2.0-or-later
// The import the browser machine sleeps in: each retrace unwinds the program to the page's
// event loop (Asyncify) and the page resumes it when its clock reaches that retrace.
mergeInto(LibraryManager.library, {
  web_retrace: function (frame) {
    return Asyncify.handleSleep(function (wakeUp) {
      Module['onRetrace'](frame >>> 0, wakeUp);
    });
  },
});
