// Keeps every subsystem library non-empty while a folder has no sources yet.
