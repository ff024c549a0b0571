// Facts about the running application that the page shows or compares against.

declare const __TESSEL_APP_VERSION__: string;

/** The running version: the CMake project's version, the bundle's Info.plist carries the same. */
export const appVersion = __TESSEL_APP_VERSION__;

/** The project's public repository page, opened from the application menu. */
export const repositoryUrl = "https://github.com/orvane/tessel";
