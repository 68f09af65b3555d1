const stamp = document.createElement("p");
stamp.textContent = "Loaded at " + new Date().toISOString();
document.body.appendChild(stamp);
