// Keeps the library non-empty while its layer has no sources yet.
