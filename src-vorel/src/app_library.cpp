// Anchor of the application library; its modules live in the folders beside.
