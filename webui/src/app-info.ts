// Facts about the running application that the page shows or compares against.

/** The running version; the shell's package information carries the same number. */
export const appVersion = "0.1.23";

/** The project's public repository page, opened from the application menu. */
export const repositoryUrl = "https://github.com/orvane/tessel";
