// Anchor of the shell library; its components live beside it.
